/*
 * Checks the boot log writer against a temporary XDG_DATA_HOME, and the version reader against a
 * fixture file. The fixture points the data folder at a fresh temporary directory, sets AppName
 * and clears BootLogSuffix, then calls InitBootLogFolder, because the folder is derived from those
 * values. TearDown restores the variable and re-derives the folder.
 */
#include "client/common/BootLog.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <regex>

#include "client/common/FileVersionInfo.h"
#include "platform/Environment.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

class BootLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Kept as an optional, so a variable that was unset is restored as unset rather than as
        // empty.
        savedData_ = GetEnvironmentValue("XDG_DATA_HOME");
        SetEnvironmentValue("XDG_DATA_HOME", dir_.Path());
        AppName = "ClientUpdater";
        BootLogSuffix.clear();
        // Must follow the settings above, or BootLogFolder keeps the path of the previous
        // application.
        InitBootLogFolder();
    }
    void TearDown() override {
        SetEnvironmentValue("XDG_DATA_HOME", savedData_);
        AppName = "VELM2";
        BootLogSuffix.clear();
        InitBootLogFolder();
    }
    test::TempDir dir_;
    std::optional<std::string> savedData_;
};

TEST_F(BootLogTest, CreatesThenAppendsTimeStampedLines) {
    // The file does not exist until the first write.
    EXPECT_EQ(BootLogFolder, dir_.Path() + "/ClientUpdater/ClientLog/");
    EXPECT_FALSE(FileExists(BootLogFolder + "VelmBoot.log"));
    WriteBootLog("Updater is starting..");
    WriteBootLog("Synchronize...");
    const std::string content = ReadFileToString(BootLogFolder + "VelmBoot.log");
    // regex_match needs the whole content to fit, so the file holds exactly the two lines in call
    // order. Each line starts with a two-two-four digit date and a time, and ends with CRLF.
    const std::regex line(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d Updater is starting\.\.\r\n)"
                          R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d Synchronize\.\.\.\r\n)");
    EXPECT_TRUE(std::regex_match(content, line)) << content;
}

TEST_F(BootLogTest, SuffixNamesAnotherFile) {
    // The suffix joins the base name after an underscore: "ab" gives VelmBoot_ab.log, and the
    // plain file stays absent.
    BootLogSuffix = "ab";
    WriteBootLog("x");
    EXPECT_TRUE(FileExists(BootLogFolder + "VelmBoot_ab.log"));
    EXPECT_FALSE(FileExists(BootLogFolder + "VelmBoot.log"));
}

TEST_F(BootLogTest, ErrorsNameTheirClass) {
    try {
        ReadFileToString(dir_ / "missing");
    } catch (const std::exception& e) {
        WriteBootLogError(e);
    }
    WriteBootLogError(std::runtime_error("foreign"));
    const std::string content = ReadFileToString(BootLogFolder + "VelmBoot.log");
    // A platform OS error is logged under its own class with its code, 2 for the missing file. A
    // standard exception from outside is logged under the name Exception.
    EXPECT_NE(content.find(" EOSError: System Error.  Code: 2.\r\n"), std::string::npos) << content;
    EXPECT_NE(content.find(" Exception: foreign\r\n"), std::string::npos) << content;
}

TEST_F(BootLogTest, UnwritableFolderIsSilent) {
    // Root ignores permission bits, so the folder path is replaced by a file, which makes any
    // write below it fail.
    if (::geteuid() == 0) {
        // root writes anywhere; use a folder that is a file instead.
        BootLogFolder = dir_.Write("not-a-folder", "") + "/";
    } else {
        // 0500 leaves the owner read and execute but no write, so creating the log file fails.
        ASSERT_EQ(::chmod(BootLogFolder.c_str(), 0500), 0);
    }
    EXPECT_NO_THROW(WriteBootLog("lost"));
    EXPECT_FALSE(FileExists(BootLogFileName()));
}

TEST(FileVersionInfoTest, ReadsTheVersionRecord) {
    const std::string fixture = VELM_VERSION_FIXTURE;
    EXPECT_EQ(TFileVersionInfo::GetFileVerStr(fixture, false), "10.2");
    EXPECT_EQ(TFileVersionInfo::GetFileVerStr(fixture, true), "10.2.0.77");
    TFileVersionInfo info;
    info.Init(fixture);
    EXPECT_EQ(info.FSize, 8);
    TFixedFileInfo fixed;
    ASSERT_TRUE(info.GetFixedInfo(fixed));
    // The major version sits in the high 16 bits and the minor in the low 16: (10 << 16) | 2 =
    // 655362.
    EXPECT_EQ(fixed.dwFileVersionMS, (10u << 16) | 2u);
    EXPECT_EQ(fixed.dwFileVersionLS, 77u);

    // Our own programs carry the project version.
    EXPECT_EQ(TFileVersionInfo::GetExeVerStr(true), VELM_PROJECT_VERSION);

    // A file without a version record, a missing file and a source file all leave the info empty,
    // and every query on it empty too.
    for (const std::string& name : {std::string("/bin/sh"), std::string("/nonexistent"),
                                    std::string(VELM_TEST_SOURCE_FILE)}) {
        info.Init(name);
        EXPECT_TRUE(info.IsEmpty()) << name;
        EXPECT_FALSE(info.GetFixedInfo(fixed));
        EXPECT_EQ(info.GetVerStr(true), "");
        EXPECT_EQ(info.GetVerStr(false), "");
    }
    // ToStr splits a 32-bit word into its halves: 0xFFFF0001 gives 65535 and 1.
    EXPECT_EQ(TFileVersionInfo::ToStr(0xFFFF0001u), "65535.1");
}

}  // namespace
}  // namespace velm

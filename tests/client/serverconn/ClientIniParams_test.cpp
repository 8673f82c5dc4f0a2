/*
 * Checks how client parameters are looked up by key, ignoring case, in a view built from the INI
 * file named by IniFileName. That view merges the COMMON and SERVER sections with the section that
 * ServerMode names, and a file without sections is read as plain KEY=VALUE lines. The fixture
 * writes the file into a temporary directory and calls ResetClientParams after each write, because
 * the view is built once and would otherwise keep the old content. TearDown clears the name and
 * resets again, so no view outlives a test.
 */
#include "client/serverconn/ClientIniParams.h"

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/IniFile.h"
#include "platform/Exception.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

class ClientIniParamsTest : public ::testing::Test {
  protected:
    // The reset must follow the write: a view that is already built ignores later changes to the
    // file, as ViewIsBuiltOnceAndMissingPlainFileFails shows.
    void UseIni(std::string_view content) {
        IniFileName = dir_.Write("Velm2Clnt.ini", content);
        ResetClientParams();
    }
    void TearDown() override {
        IniFileName.clear();
        ResetClientParams();
    }
    test::TempDir dir_;
};

TEST_F(ClientIniParamsTest, MergesCommonServerAndTheModeSection) {
    UseIni(
        "[COMMON]\r\nA=1\r\n[SERVER]\r\nServerMode=http\r\n[HTTP]\r\nURL=http://h/app\r\n"
        "[CORBA]\r\nServer=corba-host\r\n");
    EXPECT_EQ(GetClientParam("a"), "1");
    EXPECT_EQ(GetClientParam("SERVERMODE"), "http");
    EXPECT_EQ(GetClientParam("url"), "http://h/app");
    EXPECT_EQ(GetClientParam("Server"), "");  // the CORBA section is not merged
    EXPECT_EQ(GetClientParam("Missing"), "");
}

TEST_F(ClientIniParamsTest, CorbaSectionWithoutModeSelectsCorba) {
    UseIni("[SERVER]\nInteractive=TRUE\n[CORBA]\nServer=h1;h2\n");
    // With no ServerMode key but a CORBA section present, the view reports ServerMode as CORBA and
    // takes Server from that section.
    EXPECT_EQ(GetClientParam("ServerMode"), "CORBA");
    EXPECT_EQ(GetClientParam("Server"), "h1;h2");
}

TEST_F(ClientIniParamsTest, QuotedValuesOfSectionsAreReadWithoutTheirQuotes) {
    UseIni("[SERVER]\nServerMode=\"HTTP\"\n[HTTP]\nURL='http://h/app'\n");
    EXPECT_EQ(GetClientParam("ServerMode"), "HTTP");
    EXPECT_EQ(GetClientParam("URL"), "http://h/app");
    // A file of plain lines is read as a list of lines, quotes and all.
    UseIni("ServerMode=\"HTTP\"\n");
    EXPECT_EQ(GetClientParam("ServerMode"), "\"HTTP\"");
}

TEST_F(ClientIniParamsTest, FileWithoutSectionsIsReadAsPlainLines) {
    UseIni("URL=http://h/app\nServerMode=HTTP\n");
    EXPECT_EQ(GetClientParam("URL"), "http://h/app");
    EXPECT_EQ(GetClientParam("ServerMode"), "HTTP");
}

TEST_F(ClientIniParamsTest, KeyInTwoSectionsGivesTheLineThatSortsFirst) {
    UseIni("[COMMON]\nKey=zeta\n[SERVER]\nServerMode=HTTP\nkey=Alpha\n");
    // Key=zeta and key=Alpha both stay in the view; since the lookup ignores case, the match is
    // the line that sorts first without case, so Alpha wins over zeta.
    EXPECT_EQ(GetClientParam("KEY"), "Alpha");
    // The view is sorted without regard to case and holds equal lines once.
    UseIni("[COMMON]\nA=1\nb=2\n[SERVER]\na=1\nB=3\n");
    // A=1 from COMMON and a=1 from SERVER are equal without case and appear once; b=2 and B=3
    // differ in value, so both stay, and b=2 sorts before B=3.
    EXPECT_EQ(GetClientParamLines(), (std::vector<std::string>{"A=1", "b=2", "B=3"}));
}

// A key written twice in one section reads as its first value, whether read from the INI file
// or through the merged view, even where the later value sorts first.
TEST_F(ClientIniParamsTest, KeyTwiceInOneSectionGivesItsFirstValue) {
    const std::string text =
        "[COMMON]\nLibPath=zeta\nlibpath=alpha\n[SERVER]\nServerMode=HTTP\nSERVERMODE=CORBA\n"
        "[HTTP]\nURL=http://b/\nURL=http://a/\n";
    UseIni(text);
    const TIniFile ini = TIniFile::Parse(text);
    for (const auto& [section, key, value] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"COMMON", "LibPath", "zeta"},
             {"SERVER", "ServerMode", "HTTP"},
             {"HTTP", "URL", "http://b/"}}) {
        EXPECT_EQ(ini.ReadString(section, key), value) << key;
        EXPECT_EQ(GetClientParam(key), value) << key;
    }
    // ReadSectionValues finds the section although its name is written in lower case here, and it
    // keeps only the first of the two LibPath lines.
    EXPECT_EQ(ini.ReadSectionValues("common"), std::vector<std::string>{"LibPath=zeta"});
}

TEST_F(ClientIniParamsTest, ViewIsBuiltOnceAndMissingPlainFileFails) {
    UseIni("[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=first\n");
    EXPECT_EQ(GetClientParam("URL"), "first");
    dir_.Write("Velm2Clnt.ini", "[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=second\n");
    // The file now says second, but the view built by the earlier lookup is returned unchanged.
    EXPECT_EQ(GetClientParam("URL"), "first");

    // A named file that does not exist makes the next lookup throw EOSError with kFileNotFound
    // instead of returning an empty value.
    IniFileName = dir_ / "absent.ini";
    ResetClientParams();
    try {
        GetClientParam("URL");
        FAIL() << "expected the file-open error";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), oserr::kFileNotFound);
    }

    // With no file name at all, lookups give empty strings instead of failing.
    IniFileName.clear();
    ResetClientParams();
    EXPECT_EQ(GetClientParam("URL"), "");
}

}  // namespace
}  // namespace velm

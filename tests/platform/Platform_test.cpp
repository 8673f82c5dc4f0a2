/*
 * Exercises the platform layer under gtest: Windows-style codes and messages carried by EOSError,
 * loading shared libraries, case folding of UTF-8 text, path checks and resolution, atomic and
 * exclusive file writes, per-user folders chosen from the environment, and reading the version
 * record from an ELF file. Tests that change environment variables derive from FoldersTest, which
 * saves the listed variables in SetUp and writes them back in TearDown, so later tests see the
 * original values. Scratch files live in test::TempDir objects. The root-only test forks a child
 * that takes another uid and reports its outcome through its exit status.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/DynLibrary.h"
#include "platform/Environment.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/TextCase.h"
#include "platform/VersionRecord.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

TEST(OSErrorTest, CarriesWindowsCodesAndTexts) {
    EXPECT_EQ(WindowsCodeFromErrno(ENOENT), 2);
    EXPECT_EQ(WindowsCodeFromErrno(EACCES), 5);
    EXPECT_EQ(WindowsCodeFromErrno(ENOTEMPTY), 145);
    // An errno with no mapped code comes back as the errno itself ORed with oserr::kCustomerBit.
    EXPECT_EQ(WindowsCodeFromErrno(ECHILD), oserr::kCustomerBit | ECHILD);

    // The extra text is appended straight after the standard message, so it begins with CRLF here
    // to put the path on its own line.
    const EOSError error(2, "\r\nC:/x");
    EXPECT_STREQ(error.what(),
                 "System Error.  Code: 2.\r\nThe system cannot find the file specified.\r\nC:/x");
    EXPECT_STREQ(error.ClassName(), "EOSError");
    // A code with the top bit set is printed as a signed decimal. Only the prefix up to the CRLF
    // is compared, so the descriptive text after it is not pinned by the test.
    EXPECT_EQ(EOSError(static_cast<std::int32_t>(0x80090016))
                  .Message()
                  .rfind("System Error.  Code: -2146893802.\r\n", 0),
              0u);
    // RaiseLastOSError reads errno, so errno is set just before the call, and the mapped code 5 is
    // expected.
    errno = EACCES;
    try {
        RaiseLastOSError();
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), 5);
    }
}

TEST(DynLibraryTest, LoadsByPathAndReportsWindowsCodes) {
    test::TempDir dir;
    const std::string missing = dir / "missing.so";
    const std::string junk = dir.Write("junk.so", "not a library");
    // A missing file must give 126 and a file that is not a shared object 193. Both messages must
    // end with a CR followed by the path.
    const std::pair<std::string, int> failures[] = {{missing, 126}, {junk, 193}};
    for (const auto& [path, code] : failures) {
        try {
            TDynLibrary library(path);
            // Reached only if construction did not throw, which is itself a failure.
            ADD_FAILURE() << path;
        } catch (const EOSError& e) {
            EXPECT_EQ(e.ErrorCode(), code);
            EXPECT_TRUE(e.Message().ends_with(".\r" + path)) << e.Message();
        }
    }

    Dl_info info{};
    // dladdr on fclose yields the file name of the loaded C library, so the test needs no
    // hard-coded library path.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&std::fclose), &info), 0);
    TDynLibrary libc(info.dli_fname);
    EXPECT_NE(libc.Symbol("fclose"), nullptr);
    // Symbol returns null for an unknown name, while RequiredSymbol throws code 127 with the
    // library path after the message.
    EXPECT_EQ(libc.Symbol("velm_no_such_function"), nullptr);
    try {
        libc.RequiredSymbol("velm_no_such_function");
        ADD_FAILURE();
    } catch (const EOSError& e) {
        EXPECT_EQ(e.Message(), std::string("System Error.  Code: 127.\r\nThe specified procedure "
                                           "could not be found.\r") +
                                   info.dli_fname);
    }
    // After the move, the source reports not loaded and the target keeps the handle, so symbols
    // still resolve through it.
    TDynLibrary moved(std::move(libc));
    EXPECT_FALSE(libc.Loaded());
    EXPECT_TRUE(moved.Loaded());
    EXPECT_NE(moved.Symbol("fclose"), nullptr);
}

TEST(TextCaseTest, FoldsLatinAndCyrillic) {
    EXPECT_EQ(FoldCase("PAVANE.exe"), "pavane.exe");
    EXPECT_EQ(FoldCase("ПРОГРАММА Ёлка"), "программа ёлка");
    EXPECT_EQ(UpperCase("corvo Файл ё"), "CORVO ФАЙЛ Ё");
    EXPECT_TRUE(EqualsNoCase("Отчёт.INI", "ОТЧЁТ.ini"));
    // The comparison works on folded forms: "a" sorts before "B" even though byte order would put
    // 'B' (0x42) ahead of 'a' (0x61).
    EXPECT_LT(CompareNoCase("a", "B"), 0);
    const std::string invalid = "\xff\xc3";
    EXPECT_EQ(FoldCase(invalid), invalid);  // bytes that are no UTF-8 survive
}

TEST(FileSystemTest, WireAndPathForms) {
    // The two conversions swap backslash and slash separators in opposite directions.
    EXPECT_EQ(WireToPath("BIN\\Pavane"), "BIN/Pavane");
    EXPECT_EQ(PathToWire("BIN/Pavane"), "BIN\\Pavane");
}

TEST(FileSystemTest, ConfinedRelativeNames) {
    // Accepted names are relative with non-empty segments. ".." is rejected only as a whole
    // segment, so "..a" and "a..b" pass.
    for (const char* good : {"a", "BIN\\x.dll", "a/b/c", "Отчёт 1.txt", "..a", "a..b"}) {
        EXPECT_TRUE(IsConfinedRelativeName(good)) << good;
    }
    // Rejected: empty, absolute, UNC, drive-qualified with or without a slash, parent and "."
    // segments, empty segments from doubled or trailing separators, and control characters.
    for (const char* bad : {"", "/etc/passwd", "\\\\srv\\share", "C:\\x", "c:x", "..", "a\\..\\b",
                            "a/./b", "a//b", "a\\", "bad\x01name", "tab\tname"}) {
        EXPECT_FALSE(IsConfinedRelativeName(bad)) << bad;
    }
}

TEST(FileSystemTest, ResolvesExistingSpellingWithoutRegardToCase) {
    test::TempDir dir;
    dir.Write("Client/Bin/Pavane", "x");
    dir.Write("Client/Отчёты/Год.txt", "y");
    // Each existing segment is matched without regard to case and the on-disk spelling is
    // returned. A trailing slash on the base is accepted. Segments that do not exist keep the
    // requested spelling, as New/File does below Bin. A name that climbs out with ".." throws
    // EOSError.
    EXPECT_EQ(ResolveCaseInsensitive(dir / "Client", "BIN\\PAVANE"), dir / "Client/Bin/Pavane");
    EXPECT_EQ(ResolveCaseInsensitive(dir / "Client/", "ОТЧЁТЫ/год.TXT"),
              dir / "Client/Отчёты/Год.txt");
    EXPECT_EQ(ResolveCaseInsensitive(dir / "Client", "bin\\New\\File"),
              dir / "Client/Bin/New/File");
    EXPECT_THROW(ResolveCaseInsensitive(dir / "Client", "..\\outside"), EOSError);
}

TEST(FileSystemTest, AtomicWriteAndRead) {
    test::TempDir dir;
    const std::string file = dir / "data.txt";
    // Writing twice checks that an existing file is replaced as a whole, not appended to.
    WriteFileAtomic(file, "first");
    WriteFileAtomic(file, "second");
    EXPECT_EQ(ReadFileToString(file), "second");
    ForceDirectories(dir / "a/b/c");
    EXPECT_TRUE(DirectoryExists(dir / "a/b/c"));
    EXPECT_FALSE(FileExists(dir / "a/b/c"));
    // The file is made read-only first so MakeWritable has something to undo. S_IWUSR must be back
    // afterwards.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    MakeWritable(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    // The parent folder is not created, so writing into a missing folder throws.
    EXPECT_THROW(WriteFileAtomic(dir / "missing/x", "y"), EOSError);

    // Modes are the caller's, whatever the creation mask; an existing file is left alone.
    const std::string secret = dir / "secret.key";
    EXPECT_TRUE(CreateFileExclusive(secret, "k1", 0600));
    // When the file exists, the call returns false rather than throwing, and the first content
    // stays.
    EXPECT_FALSE(CreateFileExclusive(secret, "k2", 0600));
    EXPECT_EQ(ReadFileToString(secret), "k1");
    WriteFileAtomic(secret, "k3", 0600);
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // Replacing through WriteFileAtomic gives the file the requested 0600, not the mode of the
    // file it replaced.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFileToString(secret), "k3");
    // Other failures, such as a missing folder, throw rather than return false.
    EXPECT_THROW(CreateFileExclusive(dir / "missing/y", "z", 0600), EOSError);
    EXPECT_THROW(ReadFileToString(dir / "missing"), EOSError);
}

// Saves each variable in kNames before a test, holding nullopt for unset ones, and passes the
// saved values back afterwards, so tests may set or unset them freely.
class FoldersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kNames)
            saved_.emplace_back(name, GetEnvironmentValue(name));
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_)
            SetEnvironmentValue(name, value);
    }
    static constexpr const char* kNames[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                                             "TMPDIR",        "USERPROFILE",     "HOME",
                                             "XDG_CACHE_HOME"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    test::TempDir dir_;
};

TEST_F(FoldersTest, FollowTheEnvironment) {
    // HOME has a trailing slash. The expected results show it is dropped before ".local/share" or
    // ".config" is appended, and that UserProfileFolder falls back to HOME without the slash when
    // USERPROFILE is unset.
    SetEnvironmentValue("HOME", dir_.Path() + "/home/");
    SetEnvironmentValue("XDG_DATA_HOME", std::nullopt);
    // A relative XDG_CONFIG_HOME is ignored and the HOME-based default is used instead.
    SetEnvironmentValue("XDG_CONFIG_HOME", "relative/ignored");
    SetEnvironmentValue("TMPDIR", std::nullopt);
    SetEnvironmentValue("USERPROFILE", std::nullopt);
    EXPECT_EQ(UserDataFolder(), dir_.Path() + "/home/.local/share");
    EXPECT_EQ(UserConfigFolder(), dir_.Path() + "/home/.config");
    // With TMPDIR unset, the temp folder falls back to /tmp.
    EXPECT_EQ(TempFolder(), "/tmp");
    EXPECT_EQ(UserProfileFolder(), dir_.Path() + "/home");
    // Once set, XDG_DATA_HOME, USERPROFILE and TMPDIR take over from the defaults.
    SetEnvironmentValue("XDG_DATA_HOME", dir_ / "data");
    SetEnvironmentValue("USERPROFILE", dir_ / "profile");
    SetEnvironmentValue("TMPDIR", dir_ / "tmp");
    EXPECT_EQ(UserDataFolder(), dir_ / "data");
    EXPECT_EQ(UserProfileFolder(), dir_ / "profile");
    EXPECT_EQ(TempFolder(), dir_ / "tmp");
}

TEST_F(FoldersTest, RuntimeFolderIsPrivate) {
    SetEnvironmentValue("XDG_RUNTIME_DIR", dir_.Path());
    // The runtime folder is "velm" under XDG_RUNTIME_DIR and must be created with mode 0700.
    const std::string folder = UserRuntimeFolder();
    EXPECT_EQ(folder, dir_ / "velm");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder others can enter is not used; a private one elsewhere is.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // After the first folder is opened to 0755, a second call must pick a different path, still
    // owned by the caller and 0700. The test does not pin where that path lies.
    const std::string other = UserRuntimeFolder();
    EXPECT_NE(other, folder);
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FoldersTest, RuntimeFolderNamedButMissingIsCreatedAsALoginSessionWould) {
    const std::string base = dir_ / "run-1000";
    SetEnvironmentValue("XDG_RUNTIME_DIR", base);
    // The named base does not exist yet. The call must create it with 0700 as well as the velm
    // folder inside it.
    EXPECT_EQ(UserRuntimeFolder(), base + "/velm");
    struct stat st {};
    ASSERT_EQ(::stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Another user made /tmp/velm-<uid> before the victim: the victim uses a private folder of its
// own, the same one in every process, instead of failing for good.
TEST_F(FoldersTest, SharedRuntimeFolderTakenByAnotherUserIsAvoided) {
    // Changing uid requires root, so the test is skipped otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    constexpr uid_t kVictim = 65534;
    const std::string planted = "/tmp/velm-" + std::to_string(kVictim);
    ::rmdir(planted.c_str());
    // chmod follows mkdir because the mode given to mkdir is cut down by the umask.
    ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0) << planted;  // owned by root, not the victim
    ::chmod(planted.c_str(), 0777);
    const std::string home = dir_ / "victim";
    // The child's HOME must belong to the target uid, and the temp folder must be opened to 0755,
    // so the child can still reach and write below it after giving up root.
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), kVictim, kVictim), 0);
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    // Only the child changes identity, so the parent keeps root for cleanup. setgid comes before
    // setuid because after setuid the process can no longer change its group.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(kVictim) != 0 || ::setuid(kVictim) != 0) {
            ::_exit(3);
        }
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("XDG_CACHE_HOME");
        ::setenv("HOME", home.c_str(), 1);
        // The exit code carries the result: 0 when the expected folder comes back twice, 1 for a
        // wrong or unstable folder, 2 for an exception, 3 if the identity change failed. _exit
        // skips atexit handlers and static destructors in the child.
        try {
            const std::string first = UserRuntimeFolder();
            const bool same = UserRuntimeFolder() == first;
            ::_exit(first == home + "/.cache/velm-run" && same ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    // The planted folder is removed before the check, so it does not linger when the expectation
    // fails.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::rmdir(planted.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(VersionRecordTest, ReadsOwnNoteAndSurvivesBrokenFiles) {
    // The running test binary carries a version note, read through /proc/self/exe at its full
    // record size.
    const auto own = ReadVersionRecordBytes("/proc/self/exe");
    EXPECT_EQ(own.size(), kVersionRecordSize);

    test::TempDir dir;
    const std::string exe = ReadFileToString("/proc/self/exe");
    // Cut inside the headers, and with the section table pointing nowhere.
    for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{64}}) {
        EXPECT_TRUE(ReadVersionRecordBytes(dir.Write("cut", exe.substr(0, size))).empty()) << size;
    }
    EXPECT_EQ(ReadVersionRecordBytes(dir.Write("half", exe.substr(0, exe.size() / 2))).size(),
              kVersionRecordSize)
        << "the loaded notes lie at the front";
    // Bytes 0x28 to 0x2F hold e_shoff in a 64-bit ELF header. Filling them with 0xFF sends the
    // section table past the end of the file, so only the program headers can lead to the note.
    std::string corrupt = exe;
    for (std::size_t i = 0x28; i < 0x30; ++i)
        corrupt[i] = '\xff';  // e_shoff
    EXPECT_EQ(ReadVersionRecordBytes(dir.Write("corrupt", corrupt)).size(), kVersionRecordSize)
        << "the program headers still name the note";
    // A directory in place of a file also gives an empty result.
    EXPECT_TRUE(ReadVersionRecordBytes(dir.Path()).empty());
}

}  // namespace
}  // namespace velm

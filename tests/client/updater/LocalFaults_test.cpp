// The updater program against broken local state, as an unlucky user or an attacker with a
// foothold in the client folder would meet it: a full disk, a read-only folder, links planted at
// targets and at staged names, a folder where a file belongs, a damaged settings store and INI,
// two updaters in one folder, a missing runtime folder, and the updater's own files under
// wildcard masks. Each case runs the real `updater` binary against the reference server.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/client/updater/ServerUpdateFixture.h"

namespace velm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small tmpfs over a folder for the length of a test. Mounting needs privileges: where it is
// refused the test is skipped with a message.
class TmpfsMount {
  public:
    ~TmpfsMount() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    bool Mount(const std::string& folder, std::uintmax_t bytes) {
        folder_ = folder;
        options_ = "size=" + std::to_string(bytes) + ",mode=0755";
        fs::create_directories(folder);
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options_.c_str()) == 0;
        return mounted_;
    }
    bool RemountReadOnly() {
        return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                       options_.c_str()) == 0;
    }

  private:
    std::string folder_;
    std::string options_;
    bool mounted_ = false;
};

std::uintmax_t FreeBytes(const std::string& folder) {
    struct statvfs st {};
    ::statvfs(folder.c_str(), &st);
    return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
}

unsigned Mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

bool IsLink(const std::string& path) {
    return fs::is_symlink(fs::symlink_status(path));
}

class LocalFaultsTest : public ServerUpdateTest {
  protected:
    std::string Outside() const { return temp_ / "outside"; }
    std::string Share() const { return temp_ / "share"; }

    // The client folder on a tmpfs that holds the updater and `spare` bytes more.
    bool MountClient(TmpfsMount& mount, std::uintmax_t spare) {
        const std::uintmax_t size = fs::file_size(VELM_UPDATER) + spare;
        if (!mount.Mount(Client(), size)) {
            return false;
        }
        fs::copy_file(VELM_UPDATER, Client() + "/updater");
        return true;
    }

    // The share strategy with the server's description: update kind 4 with the share folder.
    int UpdateFromShare() {
        return Update({"/UPDATEMODE", "/UPDATEKIND:4", "/UPDATESHAREPATH:" + Share()});
    }

    void Describe(const std::string& masks) {
        WriteFile(temp_ / "description.xml",
                  "<RESOURCELIST><RESOURCE><RESOURCE NAME=\"CLIENT\" REQUIRED=\"1\"><ITEM>" +
                      masks + "</ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
    }

    std::string LastRun() const {
        const std::string log = BootLog();
        const auto at = log.rfind("Updater is starting..");
        return at == std::string::npos ? log : log.substr(at);
    }
};

// A full disk: the copy fails with the text and the system's cause, the old file stays, and the
// part already written is removed so that the disk does not stay full.
TEST_F(LocalFaultsTest, DiskFullReportsTheCauseAndLeavesNoPartialFile) {
    TmpfsMount mount;
    if (!MountClient(mount, 1 << 20)) {
        GTEST_SKIP() << "tmpfs cannot be mounted here (needs CAP_SYS_ADMIN): " << strerror(errno);
    }
    WriteFile(Pub() + "/big.bpl", Bytes(3 << 20, 11));
    fs::create_directories(Share());
    WriteFile(Share() + "/corvo.so", "marker");
    WriteFile(Share() + "/big.bpl", Bytes(3 << 20, 11));
    StartServer();
    for (const bool share : {false, true}) {
        SCOPED_TRACE(share ? "share" : "server");
        WriteFile(Client() + "/big.bpl", "old");
        const std::uintmax_t free = FreeBytes(Client());
        ASSERT_EQ(share ? UpdateFromShare() : Update(), 0);
        const std::string run = LastRun();
        EXPECT_THAT(run,
                    HasSubstr(share ? "Не удалось обновить файл: big.bpl\r\r"
                                    : "Не удалось обновить файл: " + Client() + "/big.bpl\r\r"));
        EXPECT_THAT(run, HasSubstr("There is not enough space on the disk."));
        EXPECT_THAT(run, HasSubstr("Ошибка в процессе обновления."));
        EXPECT_EQ(Read(Client() + "/big.bpl"), "old");
        EXPECT_FALSE(fs::exists(Client() + "/big.bpl.~new"));
        EXPECT_FALSE(fs::exists(Client() + "/big.bpl.~del"));
        EXPECT_FALSE(fs::exists(Client() + "/VelmUpdate.~jnl"));
        EXPECT_GE(FreeBytes(Client()) + 64 * 1024, free);
    }
}

// A read-only client folder: nothing to change succeeds and writes nothing; changes fail with
// the cause and leave the folder as it was.
TEST_F(LocalFaultsTest, ReadOnlyFolderWithAndWithoutChanges) {
    TmpfsMount mount;
    if (!MountClient(mount, 1 << 20)) {
        GTEST_SKIP() << "tmpfs cannot be mounted here (needs CAP_SYS_ADMIN): " << strerror(errno);
    }
    WriteFile(Pub() + "/a.bpl", "same");
    StartServer();
    WriteFile(Client() + "/a.bpl", "same");
    ASSERT_TRUE(mount.RemountReadOnly());
    const std::string before = TreeDigest(Client());
    ASSERT_EQ(Update(), 0);
    std::string run = LastRun();
    EXPECT_THAT(run, HasSubstr("Changed files: 0"));
    EXPECT_THAT(run, Not(HasSubstr("Ошибка")));
    EXPECT_THAT(run, HasSubstr("Updater finished"));

    WriteFile(Pub() + "/a.bpl", "changed on the server");
    WriteFile(Pub() + "/b.bpl", "new on the server");
    ASSERT_EQ(Update(), 0);
    run = LastRun();
    EXPECT_THAT(run, HasSubstr("Ошибка в процессе обновления."));
    EXPECT_THAT(run, HasSubstr("The media is write protected."));
    EXPECT_EQ(TreeDigest(Client()), before);
}

// Links planted in the client folder never make the updater write, change or read anything
// outside it: a stale parked name, a staged name and a target that point outside, for both
// strategies; a folder on the way that is a link refuses the update.
TEST_F(LocalFaultsTest, LinksNeverLeadOutOfTheClientFolder) {
    fs::create_directories(Outside());
    fs::create_directories(Share());
    WriteFile(Share() + "/corvo.so", "marker");
    for (const std::string& folder : {Pub(), Share()}) {
        WriteFile(folder + "/a.bpl", "new a");
        WriteFile(folder + "/core.BPL", "new core");
        WriteFile(folder + "/link.bpl", "new link");
    }
    StartServer();
    const auto plant = [&] {
        for (const char* name : {"parked.txt", "staged.txt", "linked.txt"}) {
            WriteFile(Outside() + "/" + name, std::string("outside ") + name);
            fs::permissions(Outside() + "/" + name, fs::perms::owner_read);
        }
        for (const char* name : {"a.bpl", "a.bpl.~del", "core.BPL.~new", "link.bpl"}) {
            fs::remove(Client() + "/" + name);
        }
        WriteFile(Client() + "/a.bpl", "old a");
        fs::create_symlink(Outside() + "/parked.txt", Client() + "/a.bpl.~del");
        fs::create_symlink(Outside() + "/staged.txt", Client() + "/core.BPL.~new");
        fs::create_symlink(Outside() + "/linked.txt", Client() + "/link.bpl");
    };
    for (const bool share : {false, true}) {
        SCOPED_TRACE(share ? "share" : "server");
        plant();
        ASSERT_EQ(share ? UpdateFromShare() : Update(), 0);
        EXPECT_THAT(LastRun(), Not(HasSubstr("Ошибка")));
        for (const char* name : {"parked.txt", "staged.txt", "linked.txt"}) {
            EXPECT_EQ(Read(Outside() + "/" + name), std::string("outside ") + name);
            EXPECT_EQ(Mode(Outside() + "/" + name), 0400u) << name;
        }
        for (const auto& [name, content] :
             {std::pair{"a.bpl", "new a"}, {"core.BPL", "new core"}, {"link.bpl", "new link"}}) {
            EXPECT_FALSE(IsLink(Client() + "/" + name)) << name;
            EXPECT_EQ(Read(Client() + "/" + name), content) << name;
        }
        EXPECT_EQ(Shell("find " + Quote(Client()) + " -name '*.~new' -o -name '*.~del'"), "");
    }

    // A folder of the client that is a link to an outside folder.
    fs::create_directories(Outside() + "/data");
    fs::create_symlink(Outside() + "/data", Client() + "/data");
    WriteFile(Pub() + "/data/readme.txt", "readme");
    WriteFile(Pub() + "/zz.bpl", "new zz");
    ASSERT_EQ(Update(), 0);
    EXPECT_THAT(LastRun(), HasSubstr("Ошибка в процессе обновления."));
    EXPECT_TRUE(fs::is_empty(Outside() + "/data"));
    EXPECT_FALSE(fs::exists(Client() + "/zz.bpl"));
}

// A folder where the server has a file, and a file where it has a folder: the update fails with
// the text and the reason, and the folder stays as it was.
TEST_F(LocalFaultsTest, FolderWhereAFileBelongsAndTheReverse) {
    WriteFile(Pub() + "/a.bpl", "new a");
    WriteFile(Pub() + "/b.bpl", "new b");
    WriteFile(Client() + "/a.bpl", "old a");
    WriteFile(Client() + "/b.bpl/inside.txt", "user's");
    StartServer();
    std::string before = TreeDigest(Client());
    ASSERT_EQ(Update(), 0);
    std::string run = LastRun();
    EXPECT_THAT(run, HasSubstr("Не удалось скопировать файл: " + Client() +
                               "/b.bpl\r\rSystem Error.  Code: 80.\r\nThe file exists."));
    // Whole staged files stay for the next attempt; nothing else changed.
    EXPECT_EQ(Read(Client() + "/b.bpl.~new"), "new b");
    fs::remove(Client() + "/a.bpl.~new");
    fs::remove(Client() + "/b.bpl.~new");
    EXPECT_EQ(TreeDigest(Client()), before);

    fs::remove_all(Client() + "/b.bpl");
    fs::remove_all(Pub() + "/b.bpl");
    WriteFile(Pub() + "/data/readme.txt", "readme");
    WriteFile(Client() + "/data", "a file where the server has a folder");
    before = TreeDigest(Client());
    ASSERT_EQ(Update(), 0);
    run = LastRun();
    EXPECT_THAT(run, HasSubstr("Ошибка в процессе обновления."));
    EXPECT_THAT(run, HasSubstr("The directory name is invalid.\r\n" + Client() + "/data"));
    fs::remove(Client() + "/a.bpl.~new");
    EXPECT_EQ(TreeDigest(Client()), before);
}

// Two updaters of different runtime folders (two users, or a user and a service) on one client
// folder: the second ends at once, says why, and leaves the first one's journal alone.
TEST_F(LocalFaultsTest, TwoUpdatersOnOneClientFolder) {
    PublishSample();
    StartServer();
    pid_t sleeper = -1;
    std::vector<char*> sleepArgs{const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper, sleepArgs[0], nullptr, nullptr, sleepArgs.data(), environ),
              0);
    std::thread first([&] {
        EXPECT_EQ(Update({"/UPDATEMODE", "/ROOTPROCESS:" + std::to_string(sleeper)}), 0);
    });
    ASSERT_TRUE(
        WaitFor([&] { return BootLog().find("Controller stopping...") != std::string::npos; }));
    // What a live run of the first one would have in the folder.
    const std::string journal = Client() + "/VelmUpdate.~jnl";
    WriteFile(journal, "VELM UPDATE JOURNAL 1\nW multi.bpl.~new\n");
    WriteFile(Client() + "/multi.bpl.~new", "being written");
    fs::create_directories(temp_ / "run2");
    SetEnvironmentValue("XDG_RUNTIME_DIR", temp_ / "run2");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Update(), 0);
    SetEnvironmentValue("XDG_RUNTIME_DIR", temp_ / "run");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_THAT(BootLog(), HasSubstr("Папка клиента " + Client() +
                                     " обновляется другой программой обновления"));
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(Read(Client() + "/multi.bpl.~new"), "being written");
    ::kill(sleeper, SIGTERM);
    ::waitpid(sleeper, nullptr, 0);
    first.join();
    // The first one's own start-up recovery ran after the wait and under its lock.
    const std::string log = BootLog();
    const auto starting = log.rfind("Updater is starting..", log.find("Rolling back the update"));
    ASSERT_NE(log.find("Rolling back the update"), std::string::npos);
    EXPECT_LT(log.find("Controller stopping...", starting), log.find("Rolling back the update"));
    EXPECT_EQ(TreeDigest(Client()), TreeDigest(Pub()));
}

// Start-up failures of unattended runs: each leaves its cause, naming the file, in the boot log.
TEST_F(LocalFaultsTest, StartUpFailuresNameTheirFileAndCauseInTheBootLog) {
    StartServer();
    const std::string registry = temp_ / "config/velm/registry.db";
    ASSERT_EQ(Update(), 0);
    const std::string valid = Read(registry);
    ASSERT_GT(valid.size(), 100u);
    struct Case {
        std::string what;
        std::function<void()> spoil;
        std::vector<std::string> logTexts;
    };
    const std::string ini = Client() + "/Velm2Clnt.ini";
    const std::string iniText = Read(ini);
    const std::vector<Case> cases = {
        {"garbage registry",
         [&] { WriteFile(registry, Bytes(5000, 1)); },
         {"Impossible to open section in the registry", registry, "file is not a database"}},
        {"truncated registry",
         [&] { WriteFile(registry, valid.substr(0, 100)); },
         {"Impossible to open section in the registry", registry}},
        {"binary INI",
         [&] { WriteFile(ini, Bytes(3000, 2)); },
         {"ENError: Файл параметров \"" + ini + "\" повреждён: он содержит двоичные данные"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        EXPECT_EQ(Update(), 1);
        const std::string run = BootLog().substr(BootLog().rfind("\r\n", BootLog().size() - 3));
        for (const std::string& text : c.logTexts) {
            EXPECT_THAT(run, HasSubstr(text));
        }
        EXPECT_THAT(run, Not(HasSubstr("CORBA")));
        WriteFile(registry, valid);
        WriteFile(ini, iniText);
    }

    // A runtime folder named but not made yet is made, private, and the run goes on.
    const std::string runtime = temp_ / "no-such-runtime";
    SetEnvironmentValue("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(Update(), 0);
    SetEnvironmentValue("XDG_RUNTIME_DIR", temp_ / "run");
    EXPECT_THAT(LastRun(), HasSubstr("Updater finished"));
    EXPECT_EQ(Mode(runtime), 0700u);

    // An unreachable server: the text shows the form, which without a display is cancelled; the
    // log says so.
    WriteFile(ini, "[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=http://127.0.0.1:1/\n");
    EXPECT_EQ(Update(), 0);
    EXPECT_THAT(LastRun(), HasSubstr("No display: the form is cancelled at once; nothing is "
                                     "updated and the client is not restarted."));
}

// Under another name the updater registers the client's libraries from "LibPath": an entry whose
// folder is not there registers nothing and stops nothing, the entries after it are registered
// (a file there that is no library fails the start, naming it), and the update runs.
TEST_F(LocalFaultsTest, ALibPathEntryWithoutItsFolderStopsNothing) {
    PublishSample();
    StartServer();
    const std::string program = Client() + "/velmupd";
    fs::rename(Client() + "/updater", program);
    const std::string ini = Client() + "/Velm2Clnt.ini";
    WriteFile(ini, Read(ini) + "[COMMON]\nLibPath=nosuchdir/*.ocx;sub/*.lib\n");

    WriteFile(Client() + "/sub/damaged.lib", "not a library");
    EXPECT_EQ(RunProgram({program, "/UPDATEMODE"}), 1);
    EXPECT_THAT(BootLog(), HasSubstr(Client() + "/sub/damaged.lib"));
    EXPECT_THAT(BootLog(), Not(HasSubstr("nosuchdir")));
    EXPECT_FALSE(fs::exists(Client() + "/multi.bpl"));

    fs::remove(Client() + "/sub/damaged.lib");
    fs::copy_file(VELM_CORVO, Client() + "/sub/orb.lib");
    EXPECT_EQ(RunProgram({program, "/UPDATEMODE"}), 0);
    EXPECT_THAT(LastRun(), HasSubstr("Updater finished"));
    for (const char* name : {"Pavane", "multi.bpl", "data/readme.txt"}) {
        EXPECT_TRUE(SameFile(Client() + "/" + name, Pub() + "/" + name)) << name;
    }
}

// The updater's program and the client INI survive every update whatever masks match them; the
// other matching files are handled as before, including the text's own "Reports" file.
TEST_F(LocalFaultsTest, UpdaterAndClientIniAreNeverDeleted) {
    Describe("<ITEM PATH=\"*\\*\\*.bpl\"/><ITEM PATH=\"Reports\\*.fr3\"/>");
    for (const std::string& folder : {Pub(), Share()}) {
        WriteFile(folder + "/lib/x/z.bpl", "new z");
    }
    WriteFile(Share() + "/corvo.so", "marker");
    StartServer();
    struct Row {
        std::string name;
        std::string content;
        bool kept;
    };
    const std::vector<Row> rows = {
        {"updater", Read(VELM_UPDATER), true},
        {"Velm2Clnt.ini", Read(Client() + "/Velm2Clnt.ini"), true},
        {"notes.txt", "a user's file at the top", false},
        {"Reports", "a file named like the folder part of a mask", false},
        {"lib/old.dat", "matched by the wildcard folder parts", false},
        {"lib/x/old.bpl", "no longer published", false},
    };
    for (const bool share : {false, true}) {
        SCOPED_TRACE(share ? "share" : "server");
        for (const Row& row : rows) {
            if (!row.kept) {
                WriteFile(Client() + "/" + row.name, row.content);
            }
        }
        WriteFile(Client() + "/lib/x/z.bpl", "old z");
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(share ? UpdateFromShare() : Update(), 0);
            EXPECT_THAT(LastRun(), Not(HasSubstr("Ошибка")));
            for (const Row& row : rows) {
                EXPECT_EQ(fs::exists(Client() + "/" + row.name), row.kept) << row.name;
                if (row.kept) {
                    EXPECT_EQ(Read(Client() + "/" + row.name), row.content) << row.name;
                }
            }
            EXPECT_EQ(Read(Client() + "/lib/x/z.bpl"), "new z");
        }
        if (!share) {
            EXPECT_THAT(BootLog(), HasSubstr("Отказано в удалении файла: \\updater"));
            EXPECT_THAT(BootLog(), HasSubstr("Отказано в удалении файла: \\Velm2Clnt.ini"));
        }
    }
}

}  // namespace
}  // namespace velm::test

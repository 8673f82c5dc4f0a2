// The updater program against the reference application server, as a user runs it: a client
// folder holding the real `updater` binary and its INI, a published folder on the server side,
// and the results checked with sha256sum and cmp rather than with the code under test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/client/updater/ServerUpdateFixture.h"

namespace velm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(ServerUpdateTest, FirstInstallationThenNothingToCopy) {
    PublishSample();
    // Both ways of ending a file: with its last data, or with a later answer without data.
    for (const std::string& lazy : {std::string("0"), std::string("1")}) {
        SCOPED_TRACE("lazy_finish=" + lazy);
        ClearClient();
        StartServer("lazy_finish=" + lazy + "\n");
        const int parts = GetFileCount("multi.bpl");
        ASSERT_EQ(Update(), 0);
        EXPECT_EQ(TreeDigest(Client()), TreeDigest(Pub()));
        EXPECT_EQ(fs::file_size(Client() + "/exact.BPL"), 100000u);
        EXPECT_EQ(fs::file_size(Client() + "/empty.BPL"), 0u);
        ExpectPartRequests(GetFileCount("multi.bpl") - parts, lazy == "1" ? 4 : 3);

        const std::string before = ServerLog();
        ASSERT_EQ(Update(), 0);
        const std::string second = ServerLog().substr(before.size());
        EXPECT_THAT(second, HasSubstr("copy=0 delete=0"));
        EXPECT_THAT(second, Not(HasSubstr("get_file")));
        EXPECT_EQ(TreeDigest(Client()), TreeDigest(Pub()));
        EXPECT_THAT(BootLog(), HasSubstr("Changed files: 0"));
    }
    const std::string log = BootLog();
    EXPECT_THAT(log, HasSubstr("Updater is starting.."));
    EXPECT_THAT(log, HasSubstr("Updater finished\r\n"));
    EXPECT_THAT(log, HasSubstr("Connection closing...\r\n"));
    EXPECT_THAT(log, HasSubstr("Connection close: ok\r\n"));
    EXPECT_EQ(Shell("find " + Quote(Client()) + " -name '*.~new' -o -name '*.~del'"), "");
}

TEST_F(ServerUpdateTest, IncrementalUpdateCopiesDeletesAndKeepsTheLocalSpelling) {
    PublishSample();
    StartServer();
    ASSERT_EQ(Update(), 0);
    const int pavaneParts = GetFileCount("Pavane");
    // Changed content of the same size, a new file, a removed one, and a local name that differs
    // in case from the server's.
    WriteFile(Pub() + "/exact.BPL", Bytes(100000, 9));
    WriteFile(Pub() + "/new.bpl", "new");
    fs::remove(Pub() + "/data/readme.txt");
    WriteFile(Pub() + "/case.bpl", "server content");
    WriteFile(Client() + "/CASE.BPL", "old content, other size");
    WriteFile(Client() + "/stale.bpl", "not published");
    ASSERT_EQ(Update(), 0);
    EXPECT_TRUE(fs::exists(Client() + "/CASE.BPL"));
    EXPECT_FALSE(fs::exists(Client() + "/case.bpl"));
    EXPECT_TRUE(SameFile(Client() + "/CASE.BPL", Pub() + "/case.bpl"));
    fs::rename(Client() + "/CASE.BPL", Client() + "/case.bpl");
    EXPECT_EQ(TreeDigest(Client()), TreeDigest(Pub()));
    EXPECT_EQ(GetFileCount("Pavane"), pavaneParts);
    // The client lists data\readme.txt once per matching mask; it is deleted once.
    const std::string log = BootLog();
    const std::string deleted = "Удаляется файл: \\data\\readme.txt";
    const auto first = log.find(deleted);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(deleted, first + 1), std::string::npos);
}

// How the answers' NAME, CRC, finished and time texts are read. The server writes names from the
// folder's root ("\\a.bpl") unless plain_names is set.
TEST_F(ServerUpdateTest, AnswerTextsAreReadAsTheProtocolWritesThem) {
    enum class Library { StagedAside, Replaced };
    struct Case {
        std::string settings;
        bool completes;
        Library library;
        std::string logText;
    };
    const std::vector<Case> cases = {
        // Only "\corvo.so" is the library in use; its key form is an ordinary file, replaced in
        // place, and then no longer differs from the server's.
        {"", true, Library::StagedAside, "Changed files: 2"},
        {"plain_names=1\n", true, Library::Replaced, "Changed files: 2"},
        // A CRC that is not a number as a whole is unknown: downloaded and not checked.
        {"crc_text=123abc\n", true, Library::StagedAside, "Changed files: 2"},
        // Numbers are Boolean values for finished, "1.0" and "0.0" included.
        {"lazy_finish=1\nfinished_true=1.0\nfinished_false=0.0\n", true, Library::StagedAside,
         "Changed files: 2"},
        // A time that is no date-time fails the download with the conversion's error.
        {"time_text=yesterday\n", false, Library::StagedAside,
         "Can not convert string to TDateTime: yesterday"},
        // Doubled backslashes inside a NAME are collapsed before the name is checked.
        {"extra_copy=other\\\\x.cfg\n", true, Library::StagedAside, "Changed files: 3"},
    };
    WriteFile(Pub() + "/a.bpl", Bytes(3000, 8));
    WriteFile(Pub() + "/corvo.so", "new library");
    WriteFile(Pub() + "/other/x.cfg", "outside the masks");
    WriteFile(temp_ / "in_use", "library in use");
    WriteFile(temp_ / "old_a", "old a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        for (const char* name : {"a.bpl", "corvo.so", "_CORVO.SO", "other"}) {
            fs::remove_all(Client() + "/" + name);
        }
        for (const char* staged : {"a.bpl.~new", "corvo.so.~new", "_CORVO.SO.~new"}) {
            fs::remove(Client() + "/" + staged);
        }
        fs::copy_file(temp_ / "old_a", Client() + "/a.bpl");
        fs::copy_file(temp_ / "in_use", Client() + "/corvo.so");
        StartServer(c.settings);
        const std::size_t logged = BootLog().size();
        ASSERT_EQ(Update(), 0);
        const std::string log = BootLog().substr(logged);
        EXPECT_THAT(log, HasSubstr(c.logText));
        if (!c.completes) {
            EXPECT_THAT(log, HasSubstr("Ошибка в процессе обновления."));
            EXPECT_TRUE(SameFile(Client() + "/a.bpl", temp_ / "old_a"));
            EXPECT_TRUE(SameFile(Client() + "/corvo.so", temp_ / "in_use"));
            EXPECT_FALSE(fs::exists(Client() + "/_CORVO.SO"));
            continue;
        }
        EXPECT_TRUE(SameFile(Client() + "/a.bpl", Pub() + "/a.bpl"));
        if (c.library == Library::StagedAside) {
            EXPECT_TRUE(SameFile(Client() + "/corvo.so", temp_ / "in_use"));
            EXPECT_TRUE(SameFile(Client() + "/_CORVO.SO", Pub() + "/corvo.so"));
        } else {
            EXPECT_TRUE(SameFile(Client() + "/corvo.so", Pub() + "/corvo.so"));
            EXPECT_FALSE(fs::exists(Client() + "/_CORVO.SO"));
            const std::string before = ServerLog();
            ASSERT_EQ(Update(), 0);
            EXPECT_THAT(ServerLog().substr(before.size()), HasSubstr("copy=0 delete=0"));
        }
        EXPECT_EQ(fs::exists(Client() + "/other/x.cfg"), c.settings.starts_with("extra_copy"));
    }
}

TEST_F(ServerUpdateTest, ServerErrorMidDownloadRollsBackAndTheNextRunReusesStagedFiles) {
    WriteFile(Pub() + "/a.bpl", Bytes(150000, 4));
    WriteFile(Pub() + "/b.bpl", Bytes(250000, 5));
    WriteFile(Client() + "/a.bpl", "old a");
    WriteFile(Client() + "/b.bpl", "old b");
    WriteFile(temp_ / "old_a", "old a");
    StartServer("fault_file=b.bpl\nfault=error\nfault_offset=100000\n");
    ASSERT_EQ(Update(), 0);  // an unattended run reports the error and ends normally
    EXPECT_TRUE(SameFile(Client() + "/a.bpl", temp_ / "old_a"));
    EXPECT_TRUE(SameFile(Client() + "/a.bpl.~new", Pub() + "/a.bpl"));
    EXPECT_FALSE(fs::exists(Client() + "/a.bpl.~del"));
    EXPECT_THAT(BootLog(), HasSubstr("Ошибка чтения файла на сервере: b.bpl"));

    StartServer();
    const int before = GetFileCount("a.bpl");
    ASSERT_EQ(Update(), 0);
    EXPECT_EQ(GetFileCount("a.bpl"), before);
    EXPECT_EQ(TreeDigest(Client()), TreeDigest(Pub()));
}

// Answers that must fail the update and leave the folder as it was.
TEST_F(ServerUpdateTest, BadAnswersAndNamesAreRefusedAndRolledBack) {
    struct Case {
        std::string settings;
        std::string logText;
    };
    const std::vector<Case> cases = {
        {"fault_file=b.bpl\nfault=nofile\n", "Ответ сервера не содержит данных файла: \\b.bpl"},
        {"fault_file=b.bpl\nfault=nofinish\n", "Сервер не завершил передачу файла: \\b.bpl"},
        {"fault_file=b.bpl\nfault=badsize\n",
         "Assertion failure (client\\updater\\src\\ClientUpdateUtils, line 595)"},
        {"fault_file=b.bpl\nfault=badcrc\n",
         "не совпадает с контрольной суммой на сервере: \\b.bpl"},
        {"extra_copy=..\\evil.bpl\n", "Недопустимое имя файла в ответе сервера: \"..\\evil.bpl\""},
        {"extra_copy=\\\\server\\share\\evil.bpl\n", "Недопустимое имя файла"},
        {"extra_copy=C:\\evil.bpl\n", "Недопустимое имя файла"},
        {"extra_copy=/tmp/evil.bpl\n", "Недопустимое имя файла"},
        {"extra_copy=data\\..\\..\\evil.bpl\n", "Недопустимое имя файла"},
    };
    WriteFile(Pub() + "/a.bpl", "new a");
    WriteFile(Pub() + "/b.bpl", Bytes(1000, 6));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        WriteFile(Client() + "/a.bpl", "old a");
        WriteFile(Client() + "/b.bpl", "old b");
        WriteFile(temp_ / "old_a", "old a");
        const std::string before = TreeDigest(Client());
        StartServer(c.settings);
        ASSERT_EQ(Update(), 0);
        EXPECT_THAT(BootLog(), HasSubstr(c.logText));
        EXPECT_THAT(BootLog(), HasSubstr("Ошибка в процессе обновления."));
        EXPECT_TRUE(SameFile(Client() + "/a.bpl", temp_ / "old_a"));
        EXPECT_FALSE(fs::exists(temp_ / "evil.bpl"));
        EXPECT_FALSE(fs::exists("/tmp/evil.bpl"));
        EXPECT_EQ(Shell("find " + Quote(Client()) + " -name '*.~del'"), "");
        fs::remove(Client() + "/a.bpl.~new");
        fs::remove(Client() + "/b.bpl.~new");
        EXPECT_EQ(TreeDigest(Client()), before);
    }
}

TEST_F(ServerUpdateTest, SwitchesToTheUpdateServerAndBack) {
    WriteFile(Pub() + "/a.bpl", Bytes(5000, 7));
    const std::string empty = temp_ / "empty-pub";
    fs::create_directories(empty);
    AppServerProcess updateServer;
    StartServer({}, &updateServer);
    WriteFile(temp_ / "update.ini", "[HTTP]\nURL=" + updateServer.Url() + "\n");
    WriteFile(temp_ / "wrong.ini", "[HTTP]\nURL=http://127.0.0.1:1/\n");
    // The update server named by the attribute, and by the child that overrides it.
    for (const std::string& settings :
         {"update_server_ini_file=" + (temp_ / "update.ini") + "\n",
          "update_server_ini_file=" + (temp_ / "wrong.ini") +
              "\nclient_updater_params_ini_file=" + (temp_ / "update.ini") + "\n"}) {
        SCOPED_TRACE(settings);
        fs::remove(Client() + "/a.bpl");
        StartServer(settings, nullptr, empty);  // the main server publishes nothing
        ASSERT_EQ(Update(), 0);
        EXPECT_TRUE(SameFile(Client() + "/a.bpl", Pub() + "/a.bpl"));
        const std::string log = BootLog();
        const auto at = log.rfind("Switching to update server..");
        ASSERT_NE(at, std::string::npos);
        const std::string run = log.substr(at);
        EXPECT_THAT(run, HasSubstr("Open connection..."));
        EXPECT_THAT(run, HasSubstr("Synchronize..."));
        EXPECT_THAT(run, HasSubstr("Changed files: 1"));
        EXPECT_THAT(run, HasSubstr("Switching back to main server.."));
    }
}

TEST_F(ServerUpdateTest, RestartsTheClientWithTheReceivedSwitches) {
    PublishSample();
    StartServer();
    ASSERT_EQ(Update({"/UPDATEMODE", "/UPDATEKIND:2", "/X:a b"}), 0);
    const std::string restarted = Client() + "/restarted.txt";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(restarted); }));
    EXPECT_EQ(Read(restarted), "/UPDATEKIND:2\n/X:a b\n/AFTERUPDATE\n");
}

TEST_F(ServerUpdateTest, ASecondUpdaterEndsAtOnceWhileOneRuns) {
    PublishSample();
    StartServer();
    // The first updater waits for its "client", a process that sleeps until the test ends it.
    pid_t sleeper = -1;
    std::vector<char*> sleepArgs{const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper, sleepArgs[0], nullptr, nullptr, sleepArgs.data(), environ),
              0);
    std::thread first([&] {
        EXPECT_EQ(Update({"/UPDATEMODE", "/ROOTPROCESS:" + std::to_string(sleeper)}), 0);
    });
    ASSERT_TRUE(
        WaitFor([&] { return BootLog().find("Controller stopping...") != std::string::npos; }));
    EXPECT_EQ(Update(), 0);
    EXPECT_FALSE(fs::exists(Client() + "/Pavane"));
    ::kill(sleeper, SIGTERM);
    ::waitpid(sleeper, nullptr, 0);
    first.join();
    EXPECT_EQ(TreeDigest(Client()), TreeDigest(Pub()));
}

TEST_F(ServerUpdateTest, AnUnreachableServerIsReportedAndNothingIsTouched) {
    WriteFile(Client() + "/Velm2Clnt.ini",
              "[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=http://127.0.0.1:1/\n");
    WriteFile(Client() + "/a.bpl", "kept");
    const std::string before = TreeDigest(Client());
    EXPECT_EQ(Update(), 0);
    const std::string log = BootLog();
    EXPECT_THAT(log, HasSubstr("Не удалось подключиться к серверу приложения.\r\r"));
    EXPECT_THAT(log, Not(HasSubstr("Update from server...")));
    EXPECT_THAT(log, HasSubstr("Updater finished\r\n"));
    EXPECT_THAT(log, HasSubstr("Connection close: ok\r\n"));
    EXPECT_EQ(TreeDigest(Client()), before);
}

TEST_F(ServerUpdateTest, MissingClientIniEndsWithStatusOne) {
    EXPECT_EQ(Update(), 1);
    EXPECT_THAT(BootLog(),
                HasSubstr("ENError: Не найден файл параметров \"" + Client() + "/Velm2Clnt.ini\""));
}

// Parts in flight, with one request at a time and with several: whatever order the answers come
// in and however the server limits them, the update ends as the sequential one would, and a
// failure of any part leaves the old folder and only complete, verified staged files.
class PartsInFlightTest : public ServerUpdateTest {};

TEST_F(PartsInFlightTest, EndAsOneRequestAtATimeWould) {
    struct Case {
        std::string settings;
        std::string logText;  // empty: the update succeeds
    };
    const std::vector<Case> cases = {
        {"delay_ms=300\ndelay_name=big.bpl\ndelay_offset=0\n", ""},
        {"delay_ms=200\ndelay_name=a.bpl\n", ""},
        {"busy_limit=1\ndelay_ms=50\n", ""},
        {"busy_limit=2\ndelay_ms=50\n", ""},
        {"part_limit=30000\n", ""},
        {"fault_file=big.bpl\nfault=error\nfault_offset=300000\n",
         "Ошибка чтения файла на сервере: big.bpl"},
        {"fault_file=big.bpl\nfault=early_finish\nfault_offset=100000\n",
         "не совпадает с контрольной суммой на сервере: \\big.bpl"},
        {"fault_file=z.bpl\nfault=nofile\n", "Ответ сервера не содержит данных файла: \\z.bpl"},
    };
    WriteFile(Pub() + "/a.bpl", Bytes(1000, 21));
    WriteFile(Pub() + "/big.bpl", Bytes(650000, 22));
    WriteFile(Pub() + "/data/c.txt", Bytes(120000, 23));
    WriteFile(Pub() + "/z.bpl", Bytes(20000, 24));
    for (const int window : {1, 4}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("window " + std::to_string(window) + ": " + c.settings);
            ClearClient();
            WriteFile(Client() + "/a.bpl", "old a");
            WriteFile(Client() + "/big.bpl", "old big");
            StartServer(c.settings);
            WriteClientIni(window);
            const std::string before = TreeDigest(Client());
            const std::string logBefore = ServerLog();
            ASSERT_EQ(Update(), 0);
            const std::string log = ServerLog().substr(logBefore.size());
            if (c.logText.empty()) {
                EXPECT_EQ(TreeDigest(Client()), TreeDigest(Pub()));
                EXPECT_EQ(Shell("find " + Quote(Client()) + " -name '*.~new' -o -name '*.~del'"),
                          "");
                // Several at once meet the limit and go on with fewer; one at a time never does.
                EXPECT_EQ(log.find("get_file busy") != std::string::npos,
                          window > 1 && c.settings.starts_with("busy_limit"));
                continue;
            }
            EXPECT_THAT(BootLog(), HasSubstr(c.logText));
            EXPECT_EQ(Shell("find " + Quote(Client()) + " -name '*.~del'"), "");
            // What is staged is whole and the server's: the next run may take it as it is.
            for (const char* name : {"a.bpl", "big.bpl", "data/c.txt", "z.bpl"}) {
                const std::string staged = Client() + "/" + name + ".~new";
                if (fs::exists(staged)) {
                    EXPECT_TRUE(SameFile(staged, Pub() + "/" + name)) << name;
                    fs::remove(staged);
                }
            }
            EXPECT_EQ(TreeDigest(Client()), before);
        }
    }
}

// The request transport sends ahead too, and tells a load refusal from other failures.
TEST_F(PartsInFlightTest, TheRequestTransportMeetsTheLoadLimitToo) {
    WriteFile(Pub() + "/a.bpl", Bytes(1000, 31));
    WriteFile(Pub() + "/big.bpl", Bytes(450000, 32));
    WriteFile(Pub() + "/z.bpl", Bytes(20000, 33));
    StartServer("busy_limit=2\ndelay_ms=50\n");
    WriteClientIni(4, "HttpLib=WINHTTP\n");
    ASSERT_EQ(Update(), 0);
    EXPECT_EQ(TreeDigest(Client()), TreeDigest(Pub()));
    EXPECT_THAT(ServerLog(), HasSubstr("get_file busy"));
}

}  // namespace
}  // namespace velm::test

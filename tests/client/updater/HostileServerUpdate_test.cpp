// The real `updater` program against the reference server in its hostile mode: deep nesting,
// silence, trickle, a connection closed mid-part, a gzip bomb, a huge answer, redirects to
// another port, to another scheme and from https to http, and a shutdown signal in the middle of
// a transfer. Each run must end in bounded time and memory (peak resident size from wait4),
// with a clear line in the boot log, the old folder intact, and the client restarted where an
// unattended run restarts it.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "tests/support/AppServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"

extern char** environ;

namespace velm::test {
namespace {

// The bound of the updater's peak memory against a hostile server. A sanitizer build keeps
// shadow memory and quarantined blocks on top, so its bound is wider; a bomb or a huge answer
// that were held whole would still exceed it by far.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakBoundKiB = 160 * 1024;
#else
constexpr long kPeakBoundKiB = 64 * 1024;
#endif

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr const char* kDescription =
    "<RESOURCELIST CAPTION=\"Ресурсы\"><RESOURCE>"
    "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиент\" REQUIRED=\"1\"><ITEM>"
    "<ITEM PATH=\"PAVANE\"/><ITEM PATH=\"*.BPL\"/></ITEM></RESOURCE>"
    "</RESOURCE></RESOURCELIST>";

// Short bounds for the tests; the caps are far below the bomb and the huge answer.
constexpr const char* kLimits =
    "ConnectTimeout=2\nStallTimeout=1\nTransferTimeout=4\nMaxAnswerSize=4194304\n"
    "MaxExpandedSize=4194304\n";

std::string Bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return out;
}

template <typename Predicate>
bool WaitFor(Predicate predicate) {
    for (int i = 0; i < 250; ++i) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

struct TRun {
    int Status = -1;
    long PeakKiB = 0;
    Clock::duration Time{};
};

class HostileServerUpdateTest : public ::testing::Test {
  protected:
    HostileServerUpdateTest() {
        SetEnvironmentValue("XDG_CONFIG_HOME", temp_ / "config");
        SetEnvironmentValue("XDG_DATA_HOME", temp_ / "data");
        SetEnvironmentValue("XDG_RUNTIME_DIR", temp_ / "run");
        fs::create_directories(temp_ / "run");
        fs::create_directories(Pub());
        fs::create_directories(Client());
        fs::copy_file(VELM_UPDATER, Client() + "/updater", fs::copy_options::overwrite_existing);
        WriteFile(temp_ / "description.xml", kDescription);
        // The client program is the same on both sides, so only a.bpl (three parts) changes.
        fs::copy_file(VELM_FAKE_CLIENT_2_40, Pub() + "/Pavane");
        fs::copy_file(VELM_FAKE_CLIENT_2_40, Client() + "/Pavane");
        WriteFile(Pub() + "/a.bpl", Bytes(250001, 7));
    }

    std::string Pub() const { return temp_ / "pub"; }
    std::string Client() const { return temp_ / "client"; }
    std::string ServerLog() const { return Read(temp_ / "server.log"); }
    std::string BootLog() const {
        for (const auto& entry : fs::recursive_directory_iterator(temp_ / "data")) {
            if (entry.path().filename() == "VelmBoot.log") {
                return Read(entry.path().string());
            }
        }
        return {};
    }

    // Starts a server with the [HOSTILE] lines and points the client INI at `url` (the
    // server's own URL when empty) with the `http` lines and the short bounds (a bound among the
    // `http` lines comes first, so it is the one read).
    void Start(AppServerProcess& server, const std::string& hostile,
               std::vector<std::string> arguments = {}, const std::string& url = {},
               const std::string& http = {}) {
        const std::string config = temp_ / ("server" + std::to_string(configs_++) + ".ini");
        WriteFile(config, "[CLIENTUPDATE]\nclient_resource_description_file=" +
                              (temp_ / "description.xml") + "\n[HOSTILE]\n" + hostile);
        arguments.insert(arguments.end(),
                         {"--config", config, "--log", temp_ / "server.log", "--publish", Pub()});
        server.Start(arguments);
        WriteFile(Client() + "/Velm2Clnt.ini",
                  "[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + (url.empty() ? server.Url() : url) +
                      "\n" + http + kLimits);
    }

    pid_t Spawn() {
        const std::string program = Client() + "/updater";
        std::vector<char*> argv{const_cast<char*>(program.c_str()),
                                const_cast<char*>("/UPDATEMODE"), nullptr};
        pid_t pid = -1;
        ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
        return pid;
    }

    static TRun Wait(pid_t pid, Clock::time_point start) {
        TRun run;
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        run.Time = Clock::now() - start;
        run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.PeakKiB = usage.ru_maxrss;
        return run;
    }

    TRun Update() {
        const auto start = Clock::now();
        return Wait(Spawn(), start);
    }

    // The folder as it was before the run: the old a.bpl, no parked file.
    void ExpectOldFolder() {
        EXPECT_EQ(Read(Client() + "/a.bpl"), "old a");
        EXPECT_FALSE(fs::exists(Client() + "/a.bpl.~del"));
        EXPECT_FALSE(fs::exists(Client() + "/VelmUpdate.~jnl"));
    }

    TempDir temp_;
    int configs_ = 0;
};

TEST_F(HostileServerUpdateTest, EachFaultEndsInAClearLogLineARollbackAndARestart) {
    AppServerProcess elsewhere;
    elsewhere.Start({});
    struct Case {
        std::string hostile;
        std::string logText;
    };
    const std::vector<Case> cases = {
        // compare_files of 50 000 nested FILE elements in 400 bytes of gzip.
        {"Action=compare_files\nMode=deep\nSize=50000\n", "Elements nested deeper than 256"},
        {"Action=compare_files\nMode=silence\n", "меньше 1 байта в секунду в течение 1 с"},
        // 2.5 bytes a second: not a stall, so the total bound ends it.
        {"Action=get_file\nMode=trickle\nInterval=400\nSkip=1\n", "TransferTimeout=4"},
        {"Action=get_file\nMode=truncate\nSkip=1\n", "transfer closed"},
        // A lost connection: the user is asked (headless: "No"), and the abort that follows
        // keeps the cause.
        {"Action=get_file\nMode=exit\nSkip=1\n",
         "Operation aborted\r\rНет соединения с сервером приложений.\n\nSocket Error # 1005"},
        {"Action=compare_files\nMode=bomb\nSize=134217728\n", "настройка MaxExpandedSize"},
        {"Action=get_file\nMode=huge\nSize=2147483648\n", "настройка MaxAnswerSize"},
        {"Action=compare_files\nMode=redirect\nLocation=" + elsewhere.Url() + "\n",
         "Перенаправление запроса на другой сервер не выполняется: \"" + elsewhere.Url()},
        {"Action=compare_files\nMode=redirect\nLocation=file:///dev/zero\n",
         "Перенаправление на недопустимый адрес не выполняется: \"file:///dev/zero\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostile);
        WriteFile(Client() + "/a.bpl", "old a");
        fs::remove(Client() + "/a.bpl.~new");
        fs::remove(Client() + "/restarted.txt");
        fs::remove_all(temp_ / "data");
        AppServerProcess server;
        Start(server, c.hostile);
        const TRun run = Update();
        EXPECT_EQ(run.Status, 0);
        EXPECT_LT(run.Time, std::chrono::seconds(15));
        EXPECT_LT(run.PeakKiB, kPeakBoundKiB) << run.PeakKiB;
        const std::string log = BootLog();
        EXPECT_THAT(log, HasSubstr("Ошибка в процессе обновления."));
        EXPECT_THAT(log, HasSubstr(c.logText));
        EXPECT_THAT(ServerLog(), HasSubstr("HOSTILE"));
        ExpectOldFolder();
        EXPECT_TRUE(WaitFor([&] { return fs::exists(Client() + "/restarted.txt"); }));
    }
    // Nothing was sent to the server the redirect named.
    EXPECT_THAT(ServerLog(), Not(HasSubstr(":" + std::to_string(elsewhere.Port()))));
}

// A stall ends the run one StallTimeout after it begins (and a second or two), not a window
// later because the upload moved bytes at its start: a server silent once the request has
// reached it, and one that trickles a byte every two seconds. Measured from the moment the
// server logs the request, with room for a loaded machine.
TEST_F(HostileServerUpdateTest, AStallEndsOneStallTimeoutAfterItBegins) {
    for (const char* hostile : {"Action=compare_files\nMode=silence\n",
                                "Action=compare_files\nMode=trickle\nInterval=2000\n"}) {
        SCOPED_TRACE(hostile);
        WriteFile(Client() + "/a.bpl", "old a");
        fs::remove(Client() + "/restarted.txt");
        fs::remove_all(temp_ / "data");
        fs::remove(temp_ / "server.log");
        AppServerProcess server;
        Start(server, hostile, {}, {}, "StallTimeout=5\nTransferTimeout=60\n");
        const auto start = Clock::now();
        const pid_t pid = Spawn();
        for (int i = 0; i < 1000 && ServerLog().find("HOSTILE") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto reached = Clock::now();
        const TRun run = Wait(pid, start);
        const auto stalled = Clock::now() - reached;
        ASSERT_THAT(ServerLog(), HasSubstr("HOSTILE"));
        EXPECT_EQ(run.Status, 0);
        EXPECT_GE(stalled, std::chrono::milliseconds(4500));
        EXPECT_LE(stalled, std::chrono::milliseconds(9000));
        EXPECT_THAT(BootLog(), HasSubstr("меньше 1 байта в секунду в течение 5 с"));
        ExpectOldFolder();
    }
}

TEST_F(HostileServerUpdateTest, HttpsIsNeverRedirectedToHttp) {
    fs::create_directories(temp_ / "certs");
    const TestCertificates certs(temp_ / "certs");
    AppServerProcess plain;
    plain.Start({"--log", temp_ / "plain.log"});
    AppServerProcess server;
    Start(server, "Action=compare_files\nMode=redirect\nLocation=" + plain.Url() + "\n",
          {"--tls", "--cert", certs.File("server.pem"), "--key", certs.File("server.key")}, {},
          "CACertificate=" + certs.File("ca.pem") + "\n");
    WriteFile(Client() + "/a.bpl", "old a");
    EXPECT_EQ(Update().Status, 0);
    EXPECT_THAT(BootLog(), HasSubstr("Перенаправление с https на http не выполняется"));
    EXPECT_EQ(Read(temp_ / "plain.log"), "");
    ExpectOldFolder();
}

TEST_F(HostileServerUpdateTest, OnlyHttpAndHttpsServerURLsAreTried) {
    for (const std::string url :
         {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
        SCOPED_TRACE(url);
        AppServerProcess server;
        Start(server, "", {}, url);
        WriteFile(Client() + "/a.bpl", "old a");
        EXPECT_EQ(Update().Status, 0);
        EXPECT_THAT(
            BootLog(),
            HasSubstr("Адрес сервера должен быть адресом http:// или https://: \"" + url + "\""));
        ExpectOldFolder();
    }
}

TEST_F(HostileServerUpdateTest, AShutdownSignalDuringATransferEndsTheRunWithoutCommitOrRestart) {
    AppServerProcess server;
    // The second part never comes; only the signal can end the run this soon.
    Start(server, "Action=get_file\nMode=silence\nSkip=1\n", {}, {},
          "StallTimeout=60\nTransferTimeout=60\n");
    WriteFile(Client() + "/a.bpl", "old a");
    const auto start = Clock::now();
    const pid_t pid = Spawn();
    for (int i = 0; i < 500 && ServerLog().find("HOSTILE") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_THAT(ServerLog(), HasSubstr("HOSTILE"));
    const auto signalled = Clock::now();
    ::kill(pid, SIGTERM);
    const TRun run = Wait(pid, start);
    EXPECT_EQ(run.Status, 0);
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(3));
    const std::string log = BootLog();
    EXPECT_THAT(log, HasSubstr("System shutdown signal received."));
    EXPECT_THAT(log, HasSubstr("Update stopped by the shutdown signal, nothing committed"));
    EXPECT_THAT(log, Not(HasSubstr("Ошибка в процессе обновления.")));
    ExpectOldFolder();
    EXPECT_FALSE(fs::exists(Client() + "/restarted.txt"));
}

}  // namespace
}  // namespace velm::test

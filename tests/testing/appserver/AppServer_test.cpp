// The reference server as a program: flags, configuration file, port file, request log and the
// end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "client/serverconn/CompressionUtils.h"
#include "client/serverconn/HTTPClient.h"
#include "testing/appserver/AppServer.h"
#include "tests/support/AppServerProcess.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace velm {
namespace {

// The result is empty when the file cannot be opened, so the stoi in the test throws instead of
// comparing.
std::string ReadFile(const std::string& name) {
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the server until it exits and returns its exit code, or -1 when a signal ended it. Standard
// output is inherited, and standard error goes to /dev/null.
int RunToEnd(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), test::AppServerPath());
    std::vector<char*> argv;
    for (auto& arg : arguments) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Start returns only after the first output line, and by then the port file is expected to hold
// the same port. Stop sends SIGTERM (signal 15) and waits for the exit, so the log is complete
// when it is read.
TEST(AppServerProgram, ConfigurationPortFileLogAndSignal) {
    test::TempDir folder;
    const std::string config = folder.Write(
        "server.ini", "[SERVER]\nPortFile=" + folder / "port" + "\nLog=" + folder / "log" +
                          "\n[USERS]\nalice=secret\n[USEROPTIONS]\nalice=nooverwrite\n");
    test::AppServerProcess server;
    const int port = server.Start({"--config", config});
    EXPECT_EQ(std::stoi(ReadFile(folder / "port")), port);
    server.Stop();
    EXPECT_NE(ReadFile(folder / "log").find("ending on signal 15"), std::string::npos);
}

// These expectations give exit code 2 for bad flags, a lone --tls and a missing configuration
// file. They give 1 when the certificate and key files cannot be used.
TEST(AppServerProgram, BadCommandLines) {
    EXPECT_EQ(RunToEnd({"--bogus"}), 2);
    EXPECT_EQ(RunToEnd({"--tls"}), 2);
    EXPECT_EQ(RunToEnd({"--config", "/nonexistent/velm.ini"}), 2);
    EXPECT_EQ(RunToEnd({"--tls", "--cert", "/nonexistent", "--key", "/nonexistent"}), 1);
}

// Numbered rows are appended until the text passes 50000 bytes, enough for level 9 to come out
// smaller than level 1 in the check at the end.
TEST(AppServerFraming, IndependentPeersAgree) {
    std::string text;
    for (int i = 0; text.size() < 50000; ++i) {
        text += "<ROW N=\"" + std::to_string(i) + "\"/>";
    }
    // Each side must decode the other: client compression is expanded by the server, and server
    // compression at levels 1, 6 and 9 by the client.
    EXPECT_EQ(appserver::ServerDecompress(CompressData(text)), text);
    for (const int level : {1, 6, 9}) {
        EXPECT_EQ(DecompressData(appserver::ServerCompress(text, level)), text) << level;
        // Both write the same header, at every level, but for the extra flags, where zlib
        // marks the fastest (4) and the best (2) level.
        std::string header = appserver::ServerCompress(text, level).substr(0, 16);
        // Byte 14 is expected to be 4 at level 1, 2 at level 9 and 0 at level 6. It is zeroed so
        // the rest of the 16-byte prefix can be compared whole.
        EXPECT_EQ(header[14], level == 1 ? '\x04' : level == 9 ? '\x02' : '\x00') << level;
        header[14] = '\0';
        EXPECT_EQ(header, CompressData(text).substr(0, 16)) << level;
    }
    // On this text, level 9 must give a smaller result than level 1.
    EXPECT_LT(appserver::ServerCompress(text, 9).size(), appserver::ServerCompress(text, 1).size());
}

// The peak resident size of a process in KiB, from /proc.
long PeakKiB(pid_t pid) {
    // VmHWM is the peak resident set. stol skips the spaces after the label and stops at " kB".
    // The result is -1 when the file or the line is missing.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Bodies above the caps are refused before anything looks at them (no session is needed to be
// refused), and a small "gzipv2" bomb is never expanded beyond the cap.
TEST(AppServerProgram, RequestBodiesAreCappedBeforeTheyAreRead) {
    test::TempDir folder;
    const std::string config =
        folder.Write("server.ini", "[SERVER]\nMaxBodySize=1048576\nMaxExpandedBodySize=1048576\n");
    test::AppServerProcess server;
    server.Start({"--config", config});
    auto request = CreateHttpRequest(CreateHttpLib(THttpLibKind::Request));
    request->CustomHeaders() = {"method=job_process", "sessionid=0"};
    std::shared_ptr<IfxHttpResponse> response;

    // 64 MiB of spaces compress to under 1 MiB, which the ASSERT checks. The body therefore passes
    // MaxBodySize, and only the expanded-size cap can refuse it.
    const std::string bomb = CompressData(std::string(64u << 20, ' '));
    ASSERT_LT(bomb.size(), 1u << 20);
    EXPECT_FALSE(request->PostBinary(server.Url(), bomb, {}, response));
    EXPECT_EQ(response->StatusCode(), 413);
    // A peak below 48 MiB shows the 64 MiB expansion never took place.
    EXPECT_LT(PeakKiB(server.Pid()), 48 * 1024);

    // 2 MiB of raw bytes exceeds MaxBodySize=1048576 on its own.
    EXPECT_FALSE(request->PostBinary(server.Url(), std::string(2u << 20, 'x'), {}, response));
    EXPECT_EQ(response->StatusCode(), 413);
    // Within the caps the server answers as before.
    EXPECT_TRUE(request->PostBinary(server.Url(), "<TEST action=\"ok\"/>", {}, response));
}

// Builds a string of levels opening TASK tags followed by as many closing ones. Per the checks
// below, 65 levels pass a limit of 64 and 66 exceed it.
TEST(AppServerRequests, NestingIsBoundedBeforeDispatch) {
    auto nested = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) {
            text += "<TASK>";
        }
        for (int i = 0; i < levels; ++i) {
            text += "</TASK>";
        }
        return text;
    };
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(nested(65).c_str()));
    EXPECT_FALSE(appserver::NestedDeeperThan(doc, 64));
    ASSERT_TRUE(doc.load_string(nested(66).c_str()));
    EXPECT_TRUE(appserver::NestedDeeperThan(doc, 64));
    // A request of 100 000 nested batches is refused, not walked.
    appserver::TAppServer server(appserver::TServerConfig{});
    int status = 0;
    // A default-configured server must answer 100000 levels with its refusal text naming the limit
    // 64, and status is passed by reference for the call to fill.
    EXPECT_NE(server.ProcessTask(nested(100000), 0, status).find("глубже 64"), std::string::npos);
}

TEST(AppServerConfig, ReadsUsersAndOptions) {
    test::TempDir folder;
    const std::string file = folder.Write(
        "s.ini",
        "[SERVER]\nPort=4321\nTLS=1\nBudgetYear=2040\nCompressLevel=9\nKeepAliveMax=100\n"
        "[USERS]\nbob=pw\n"
        "[USEROPTIONS]\nbob=multiaccount,nosessionid\n");
    appserver::TServerConfig config;
    appserver::LoadConfigFile(file, config);
    EXPECT_EQ(config.Port, 4321);
    EXPECT_TRUE(config.TLS);
    EXPECT_EQ(config.BudgetYear, 2040);
    EXPECT_EQ(config.CompressLevel, 9);
    // The default CompressLevel is 1, which shows that the 9 checked above came from the file.
    EXPECT_EQ(appserver::TServerConfig{}.CompressLevel, 1);
    EXPECT_EQ(config.KeepAliveMax, 100u);
    // Each bad value is written over bad.ini and must make LoadConfigFile throw: CompressLevel at
    // 0 or 10, or KeepAliveMax at 0.
    for (const char* bad : {"CompressLevel=0", "CompressLevel=10", "KeepAliveMax=0"}) {
        const std::string other = folder.Write("bad.ini", std::string("[SERVER]\n") + bad + "\n");
        EXPECT_THROW(appserver::LoadConfigFile(other, config), std::runtime_error) << bad;
    }
    EXPECT_EQ(config.Users.at("bob"), "pw");
    EXPECT_TRUE(config.UserOptions.at("bob").contains("nosessionid"));
    // The digest of a fixed password is compared with a fixed expected string that starts with
    // "ver3:".
    EXPECT_EQ(appserver::ServerPasswordDigest("пароль"), "ver3:749789E4982B0C563F6729AAC100A614");
}

}  // namespace
}  // namespace velm

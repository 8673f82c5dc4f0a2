// The fixture of the tests that run the real `updater` program against the reference application
// server: a client folder holding the updater binary and its INI, a published folder on the
// server side, and helpers that check results with sha256sum and cmp rather than with the code
// under test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "tests/support/AppServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"

extern char** environ;

namespace velm::test {

namespace fs = std::filesystem;

// Masks of the sample client: the program, libraries and a data tree two levels deep.
inline constexpr const char* kDescription =
    "<RESOURCELIST CAPTION=\"Ресурсы\"><RESOURCE>"
    "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление\" REQUIRED=\"1\">"
    "<ITEM><ITEM PATH=\"UPDATER\"/></ITEM></RESOURCE>"
    "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиент\" REQUIRED=\"1\"><ITEM>"
    "<ITEM PATH=\"PAVANE\"/><ITEM PATH=\"*.BPL\"/><ITEM PATH=\"*.so\"/>"
    "<ITEM PATH=\"data\\*.*\"/><ITEM PATH=\"data\\*\\*.*\"/></ITEM></RESOURCE>"
    "</RESOURCE></RESOURCELIST>";

inline std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// sha256sum of every file of the tree (relative names, sorted), without the given names.
inline std::string TreeDigest(const std::string& folder) {
    return Shell("cd " + Quote(folder) +
                 " && find . -type f ! -name updater ! -name Velm2Clnt.ini ! -name restarted.txt ! "
                 "-name restarted.tmp ! -name VelmUpdate.~lck"
                 " -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum");
}

inline bool SameFile(const std::string& a, const std::string& b) {
    return Shell("cmp -s " + Quote(a) + " " + Quote(b) + " && echo same") == "same\n";
}

inline std::string Bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return out;
}

// Runs a program and returns its exit status.
inline int RunProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename Predicate>
inline bool WaitFor(Predicate predicate) {
    for (int i = 0; i < 1000; ++i) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

class ServerUpdateTest : public ::testing::Test {
  protected:
    ServerUpdateTest() {
        SetEnvironmentValue("XDG_CONFIG_HOME", temp_ / "config");
        SetEnvironmentValue("XDG_DATA_HOME", temp_ / "data");
        SetEnvironmentValue("XDG_RUNTIME_DIR", temp_ / "run");
        fs::create_directories(temp_ / "run");
        fs::create_directories(Pub());
        fs::create_directories(Client());
        fs::copy_file(VELM_UPDATER, Client() + "/updater");
        WriteFile(temp_ / "description.xml", kDescription);
    }

    std::string Pub() const { return temp_ / "pub"; }
    std::string Client() const { return temp_ / "client"; }
    std::string ServerLog() const { return Read(temp_ / "server.log"); }
    std::string BootLog() const {
        if (!fs::exists(temp_ / "data")) {
            return {};
        }
        for (const auto& entry : fs::recursive_directory_iterator(temp_ / "data")) {
            if (entry.path().filename() == "VelmBoot.log") {
                return Read(entry.path().string());
            }
        }
        return {};
    }

    // Starts (or restarts) the server with extra [CLIENTUPDATE] lines.
    void StartServer(const std::string& settings = {}, AppServerProcess* server = nullptr,
                     const std::string& publish = {}) {
        AppServerProcess& target = server != nullptr ? *server : server_;
        const std::string config = temp_ / ("server" + std::to_string(configs_++) + ".ini");
        WriteFile(config, "[CLIENTUPDATE]\nclient_resource_description_file=" +
                              (temp_ / "description.xml") + "\n" + settings);
        target.Stop();
        target.Start({"--config", config, "--log", temp_ / "server.log", "--publish",
                      publish.empty() ? Pub() : publish});
        if (&target == &server_) {
            WriteClientIni();
        }
    }

    // The client INI for the server; `window` (else the suite's, else none) becomes the
    // "DownloadWindow" setting; `http` holds more lines of section HTTP.
    void WriteClientIni(int window = 0, const std::string& http = {}) {
        window = window != 0 ? window : SuiteWindow();
        WriteFile(Client() + "/Velm2Clnt.ini",
                  "[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + server_.Url() + "\n" +
                      (window != 0 ? "DownloadWindow=" + std::to_string(window) + "\n" : "") +
                      http);
    }

    // The window that the whole suite runs with (VELM_TEST_DOWNLOAD_WINDOW, registered once more
    // with 1); 0 for the default.
    static int SuiteWindow() {
        const char* value = std::getenv("VELM_TEST_DOWNLOAD_WINDOW");
        return value != nullptr ? std::atoi(value) : 0;
    }

    // get_file requests of a file: exactly as many as the file has parts one at a time; with
    // requests sent ahead, up to a window's worth more guessed beyond its end.
    void ExpectPartRequests(int requests, int parts) const {
        if (SuiteWindow() == 1) {
            EXPECT_EQ(requests, parts);
        } else {
            EXPECT_GE(requests, parts);
            EXPECT_LE(requests, parts + kMaxGuessedPastTheEnd);
        }
    }
    static constexpr int kMaxGuessedPastTheEnd = 7;  // the default window less one

    // Empties the client folder but for the updater and its INI.
    void ClearClient() const {
        std::vector<fs::path> doomed;
        for (const auto& entry : fs::directory_iterator(Client())) {
            const std::string name = entry.path().filename().string();
            if (name != "updater" && name != "Velm2Clnt.ini") {
                doomed.push_back(entry.path());
            }
        }
        for (const fs::path& path : doomed) {
            fs::remove_all(path);
        }
    }

    int Update(std::vector<std::string> switches = {"/UPDATEMODE"}) {
        switches.insert(switches.begin(), Client() + "/updater");
        return RunProgram(switches);
    }

    int GetFileCount(const std::string& name) const {
        const std::string log = ServerLog();
        int count = 0;
        for (std::size_t at = log.find("get_file " + name + " "); at != std::string::npos;
             at = log.find("get_file " + name + " ", at + 1)) {
            ++count;
        }
        return count;
    }

    void PublishSample() {
        fs::copy_file(VELM_FAKE_CLIENT_2_40, Pub() + "/Pavane");
        WriteFile(Pub() + "/exact.BPL", Bytes(100000, 1));
        WriteFile(Pub() + "/empty.BPL", "");
        WriteFile(Pub() + "/multi.bpl", Bytes(250001, 2));
        WriteFile(Pub() + "/q\"&'<x>.bpl", "quoted");
        WriteFile(Pub() + "/data/readme.txt", "readme");
        WriteFile(Pub() + "/data/Отчёты/отчёт за год.txt", "отчёт");
        WriteFile(Pub() + "/data/with blanks/a b.txt", Bytes(3000, 3));
    }

    TempDir temp_;
    AppServerProcess server_;
    int configs_ = 0;
};

}  // namespace velm::test

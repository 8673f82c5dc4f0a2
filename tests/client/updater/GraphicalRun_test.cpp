// The updater program with a display, as a user at a desktop meets it: started without
// "/UPDATEMODE" on a private Xvfb display it shows the main form; Enter (OK, with the server's
// default kind) brings the client folder up to date and Esc (Cancel) leaves it untouched. The
// windows are found and driven from outside with xdotool, as a user's keyboard would.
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

#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "tests/support/AppServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"
#include "tests/support/XvfbDisplay.h"

extern char** environ;

namespace velm::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDescription =
    "<RESOURCELIST><RESOURCE>"
    "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиент\" REQUIRED=\"1\">"
    "<ITEM><ITEM PATH=\"*.BPL\"/></ITEM></RESOURCE>"
    "</RESOURCE></RESOURCELIST>";

// The visible windows of the program now. They are found by their class: xdotool does not match
// Cyrillic titles.
std::vector<std::string> VisibleWindows() {
    std::vector<std::string> ids;
    const std::string out = Shell("xdotool search --onlyvisible --classname '^velm$' 2>/dev/null");
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        ids.push_back(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return ids;
}

// The visible windows once there are exactly `count` of them (bounded wait).
std::vector<std::string> Windows(std::size_t count) {
    std::vector<std::string> ids = VisibleWindows();
    for (int i = 0; i < 200 && ids.size() != count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ids = VisibleWindows();
    }
    return ids;
}

// Bounded: a window that goes away while it is being focused must not stall the test.
void PressKey(const std::string& window, const std::string& key) {
    Shell("timeout 5 xdotool windowfocus --sync " + window + " key " + key + " 2>/dev/null");
}

class GraphicalRunTest : public ::testing::Test {
  protected:
    GraphicalRunTest() {
        SetEnvironmentValue("XDG_CONFIG_HOME", temp_ / "config");
        SetEnvironmentValue("XDG_DATA_HOME", temp_ / "data");
        SetEnvironmentValue("XDG_RUNTIME_DIR", temp_ / "run");
        fs::create_directories(temp_ / "run");
        fs::create_directories(Client());
        fs::copy_file(VELM_UPDATER, Client() + "/updater");
        WriteFile(temp_ / "description.xml", kDescription);
        WriteFile(temp_ / "server.ini", "[CLIENTUPDATE]\nclient_resource_description_file=" +
                                            (temp_ / "description.xml") +
                                            "\nclient_update_type_default=2\n");
        WriteFile(temp_ / "pub/core.BPL", "new core");
        WriteFile(temp_ / "pub/extra.BPL", "extra");
        server_.Start({"--config", temp_ / "server.ini", "--log", temp_ / "server.log", "--publish",
                       temp_ / "pub"});
        WriteFile(Client() + "/Velm2Clnt.ini",
                  "[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + server_.Url() + "\n");
        WriteFile(Client() + "/core.BPL", "old core");
    }
    ~GraphicalRunTest() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string Client() const { return temp_ / "client"; }
    void StartUpdater() {
        const std::string program = Client() + "/updater";
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ASSERT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ), 0);
    }
    // The exit status, or -1 when the program has not ended within the bound. Until then every
    // window other than `form` gets Return: the progress window (which has no buttons and ignores
    // it) may show up before the final message, and which of them is seen first is a matter of
    // timing.
    int WaitForExit(const std::string& form = {}) {
        for (int i = 0; i < 300; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (!form.empty() && i % 5 == 4) {
                for (const auto& window : VisibleWindows()) {
                    if (window != form) {
                        PressKey(window, "Return");
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

    XvfbDisplay display_;
    TempDir temp_;
    AppServerProcess server_;
    pid_t pid_ = -1;
};

#define VELM_REQUIRE_XVFB()                                                        \
    do {                                                                           \
        if (!display_.Ready()) {                                                   \
            GTEST_SKIP() << display_.Why();                                        \
        }                                                                          \
        if (Shell("command -v xdotool").empty()) {                                 \
            GTEST_SKIP() << "xdotool is not installed (see scripts/packages.txt)"; \
        }                                                                          \
    } while (0)

TEST_F(GraphicalRunTest, EnterOnTheMainFormUpdatesTheFolder) {
    VELM_REQUIRE_XVFB();
    StartUpdater();
    const auto form = Windows(1);
    ASSERT_EQ(form.size(), 1u) << "the main form did not appear";
    PressKey(form[0], "Return");
    // The final message comes as a further window beside the form; answering it ends the program.
    EXPECT_EQ(WaitForExit(form[0]), 0);
    EXPECT_EQ(Read(Client() + "/core.BPL"), "new core");
    EXPECT_EQ(Read(Client() + "/extra.BPL"), "extra");
}

TEST_F(GraphicalRunTest, EscOnTheMainFormLeavesTheFolderUntouched) {
    VELM_REQUIRE_XVFB();
    StartUpdater();
    const auto form = Windows(1);
    ASSERT_EQ(form.size(), 1u) << "the main form did not appear";
    PressKey(form[0], "Escape");
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_EQ(Read(Client() + "/core.BPL"), "old core");
    EXPECT_FALSE(fs::exists(Client() + "/extra.BPL"));
}

// A message the program shows (here: the server cannot be reached) ends with the session too,
// instead of keeping the program until somebody answers it.
TEST_F(GraphicalRunTest, EndOfTheSessionClosesAMessage) {
    VELM_REQUIRE_XVFB();
    WriteFile(Client() + "/Velm2Clnt.ini",
              "[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=http://127.0.0.1:1/\n");
    StartUpdater();
    ASSERT_EQ(Windows(1).size(), 1u) << "the message did not appear";
    ::kill(pid_, SIGTERM);
    EXPECT_NE(WaitForExit(), -1) << "the program did not end with the session";
    EXPECT_EQ(Read(Client() + "/core.BPL"), "old core");
}

TEST_F(GraphicalRunTest, EndOfTheSessionClosesTheForm) {
    VELM_REQUIRE_XVFB();
    StartUpdater();
    ASSERT_EQ(Windows(1).size(), 1u) << "the main form did not appear";
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_EQ(Read(Client() + "/core.BPL"), "old core");
}

}  // namespace
}  // namespace velm::test

// quillhost-launch, the program of the desktop menu entry, on a private X display: the window
// that says the service already runs (found and answered with xdotool), and the start of the
// service when it does not run.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "platform/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"
#include "tests/support/XvfbDisplay.h"

extern char** environ;

namespace velm::test {
namespace {

namespace fs = std::filesystem;

class LaunchTest : public ::testing::Test {
  protected:
    LaunchTest() {
        SetEnvironmentValue("XDG_RUNTIME_DIR", temp_ / "run");
        SetEnvironmentValue("NO_AT_BRIDGE", "1");
        fs::create_directories(temp_ / "run");
        fs::create_directories(temp_ / "bin");
        fs::copy_file(VELM_QUILLHOST_LAUNCH, temp_ / "bin/quillhost-launch");
        // A stand-in for the service beside the launcher: it says that it was started.
        WriteFile(temp_ / "bin/quillhost",
                  "#!/bin/sh\necho started > \"" + (temp_ / "started") + "\"\n");
        fs::permissions(temp_ / "bin/quillhost", fs::perms::owner_all);
    }
    ~LaunchTest() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void Start() {
        const std::string program = temp_ / "bin/quillhost-launch";
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ASSERT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ), 0);
    }
    // The exit status, or -1 when the program has not ended within ten seconds.
    int WaitForExit() {
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }
    // The launcher's visible window (found by its class: xdotool does not match Cyrillic
    // titles); empty when none shows within ten seconds.
    std::string Window() {
        for (int i = 0; i < 100; ++i) {
            std::string id =
                Shell("xdotool search --onlyvisible --classname '^quillhost-launch$' 2>/dev/null");
            if (!id.empty()) {
                return id.substr(0, id.find('\n'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }

    XvfbDisplay display_;
    TempDir temp_;
    pid_t pid_ = -1;
};

TEST_F(LaunchTest, WhenTheServiceRunsAWindowSaysSo) {
    if (!display_.Ready()) {
        GTEST_SKIP() << display_.Why();
    }
    if (Shell("command -v xdotool").empty()) {
        GTEST_SKIP() << "xdotool is not installed (see scripts/packages.txt)";
    }
    // What the running service holds.
    const auto lock = TNamedLock::TryAcquire("QuillhostVelmMutex");
    ASSERT_NE(lock, nullptr);
    Start();
    const std::string window = Window();
    ASSERT_FALSE(window.empty()) << "no window";
    EXPECT_EQ(Shell("xdotool getwindowname " + window), "Сервис ЭП VELM\n");
    Shell("timeout 5 xdotool windowfocus --sync " + window + " key Return 2>/dev/null");
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_FALSE(fs::exists(temp_ / "started"));
}

TEST_F(LaunchTest, WhenTheServiceDoesNotRunItIsStarted) {
    Start();
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_TRUE(fs::exists(temp_ / "started"));
}

}  // namespace
}  // namespace velm::test

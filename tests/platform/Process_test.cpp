/*
 * Tests process-level helpers: named locks, running and starting programs, waiting for a process
 * by pid, recording shutdown signals, and renaming, copying and deleting files. The ProcessTest
 * fixture points XDG_RUNTIME_DIR at a fresh temporary folder before each test and unsets it
 * afterwards, so anything the helpers place under the runtime folder stays inside that test's own
 * folder.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

class ProcessTest : public ::testing::Test {
  protected:
    ProcessTest() { SetEnvironmentValue("XDG_RUNTIME_DIR", temp.Path()); }
    ~ProcessTest() override { SetEnvironmentValue("XDG_RUNTIME_DIR", std::nullopt); }
    test::TempDir temp;
};

TEST_F(ProcessTest, NamedLockIsHeldUntilItsHolderGoesAway) {
    // Both backslash and slash become underscores and ".lock" is appended, so the name maps to a
    // single file name.
    EXPECT_EQ(TNamedLock::FileNameOf("QARN Soft Mutex: a\\b/c"), "QARN Soft Mutex: a_b_c.lock");
    EXPECT_FALSE(TNamedLock::IsHeld("one"));
    auto lock = TNamedLock::TryAcquire("one");
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(TNamedLock::IsHeld("one"));
    // A second TryAcquire in the same process returns null while the first lock is held. Resetting
    // the pointer releases it.
    EXPECT_EQ(TNamedLock::TryAcquire("one"), nullptr);
    EXPECT_FALSE(TNamedLock::IsHeld("two"));
    lock.reset();
    EXPECT_FALSE(TNamedLock::IsHeld("one"));

    // Held by another process, released when that process is killed.
    const int pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child takes the lock and waits in pause until it is killed.
        auto held = TNamedLock::TryAcquire("three");
        ::pause();
        ::_exit(0);
    }
    // Poll until the child's lock is visible, because fork returns before the child has acquired
    // it.
    while (!TNamedLock::IsHeld("three")) {
        SleepMilliseconds(1);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // SIGKILL allows no cleanup, so the release must come from the process ending, not from the
    // lock object's destructor.
    EXPECT_FALSE(TNamedLock::IsHeld("three"));
}

TEST_F(ProcessTest, RunProgramGivesTheExitStatusWithinItsTimeLimit) {
    using namespace std::chrono_literals;
    // RunProgram returns the exit status, or -1 when the program cannot be started or the time
    // limit passes.
    EXPECT_EQ(RunProgram("true", {}, 5s), 0);  // found through PATH
    EXPECT_EQ(RunProgram("/bin/sh", {"-c", "echo quiet; exit 3"}, 5s, true), 3);
    EXPECT_EQ(RunProgram("velm-no-such-program", {}, 5s), -1);
    const auto start = std::chrono::steady_clock::now();
    // With sleep 30 and a 100 ms limit, the call must return -1 well within 5 s, which shows it
    // does not wait for the child to finish.
    EXPECT_EQ(RunProgram("sleep", {"30"}, 100ms), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ProcessTest, WaiterSeesTheEndOfAProcess) {
    // Pid 0 is refused with null.
    EXPECT_EQ(TProcessWaiter::Open(0), nullptr);
    const int child = StartProgram("/bin/sleep", {"30"});
    ASSERT_GT(child, 0);
    auto waiter = TProcessWaiter::Open(child);
    ASSERT_NE(waiter, nullptr);
    // Wait returns false when the limit passes with the process still running, and true once it
    // has ended.
    EXPECT_FALSE(waiter->Wait(std::chrono::milliseconds(1)));
    ::kill(child, SIGKILL);
    EXPECT_TRUE(waiter->Wait(std::chrono::milliseconds(10000)));
    ::waitpid(child, nullptr, 0);
    // After waitpid has reaped the child, its pid no longer names a process, so Open returns null.
    EXPECT_EQ(TProcessWaiter::Open(child), nullptr);
}

TEST_F(ProcessTest, StartProgramPassesArgumentsWithoutAShell) {
    const std::string out = temp / "out";
    // $0 is the output file and $@ the rest. Each arrives as one argument, with the space, dollar
    // sign and quote kept literally, as a launch without a shell gives them.
    const int child = StartProgram(
        "/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", out, "two words", "$HOME", "a\"b"});
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(ReadFileToString(out), "two words|$HOME|a\"b|");
    // A missing executable gives -1 instead of a pid.
    EXPECT_EQ(StartProgram(temp / "missing", {}), -1);
}

TEST_F(ProcessTest, ShutdownSignalsAreRecordedForTheMainThread) {
    InstallShutdownSignals();
    EXPECT_FALSE(TakeShutdownSignal());
    ::raise(SIGHUP);
    ::raise(SIGINT);
    // Each raised signal is recorded, so TakeShutdownSignal returns true once per signal and false
    // after both are taken.
    EXPECT_TRUE(TakeShutdownSignal());
    EXPECT_TRUE(TakeShutdownSignal());
    EXPECT_FALSE(TakeShutdownSignal());
    // The handlers are restored so the recording does not reach later tests.
    RestoreShutdownSignals();
}

TEST_F(ProcessTest, RenameNeverReplacesAndCopyKeepsTimeAndMode) {
    const std::string a = temp.Write("a", "alpha");
    const std::string b = temp.Write("b", "beta");
    // RenameFile refuses to replace an existing target, returns false and leaves both files as
    // they were.
    EXPECT_FALSE(RenameFile(a, b));
    EXPECT_EQ(ReadFileToString(b), "beta");
    EXPECT_TRUE(RenameFile(a, temp / "c"));
    EXPECT_FALSE(FileExists(a));

    ::chmod(b.c_str(), 0500);
    // Access time first, then modification time, given to the nanosecond so the copy can be
    // checked exactly.
    const timespec times[2] = {{1000, 0}, {1234567890, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
    // The target is longer and read-only (0400), so the copy must truncate it and get past its
    // mode. Afterwards it must have the source's content, its 0500 mode and its modification time.
    const std::string copy = temp.Write("copy", "an older, longer content");
    ::chmod(copy.c_str(), 0400);
    CopyFileKeepingTime(b, copy);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(ReadFileToString(copy), "beta");
    EXPECT_EQ(st.st_mode & 0777, 0500u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    // A missing source throws, and DeleteFile returns false for a file that is already gone.
    EXPECT_THROW(CopyFileKeepingTime(temp / "missing", temp / "x"), EOSError);
    EXPECT_TRUE(DeleteFile(copy));
    EXPECT_FALSE(DeleteFile(copy));
}

}  // namespace
}  // namespace velm

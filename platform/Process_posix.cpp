/*
 * Implements the process services on Linux: named and folder locks built on flock, process waiting
 * through pidfd_open with a polling fallback, program start through posix_spawn, and signal
 * recording. A named lock is an exclusive flock held on a file in UserRuntimeFolder for the life
 * of its descriptor, so the kernel drops it when the process ends. The signal handler only updates
 * two atomics. gPendingSignals counts signals for TakeShutdownSignal, and gShutdownRequested stays
 * set until RestoreShutdownSignals clears it. RestoreShutdownSignals puts back the handlers that
 * InstallShutdownSignals saved in gPrevious.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>

#include "platform/Exception.h"
#include "platform/Folders.h"

extern char** environ;

namespace velm {

namespace {

// Counts signals not yet taken; each successful TakeShutdownSignal call consumes one.
std::atomic<int> gPendingSignals{0};
// Stays set from the first signal until the handlers are put back, so that a transfer in any
// thread can end at once even after the main thread has taken the signal.
std::atomic<bool> gShutdownRequested{false};
// Prevents a second install from saving the recording handler itself as the previous handler.
bool gSignalsInstalled = false;
struct sigaction gPrevious[3];
constexpr int kShutdownSignals[3] = {SIGTERM, SIGHUP, SIGINT};

// Does nothing but two atomic updates, so it can run at any point in the interrupted thread.
void RecordSignal(int) {
    gPendingSignals.fetch_add(1, std::memory_order_relaxed);
    gShutdownRequested.store(true, std::memory_order_relaxed);
}

// Creates the lock file with mode 0600 when it is missing, and raises with the path if it cannot
// be opened.
int OpenLockFile(std::string_view name) {
    const std::string path = UserRuntimeFolder() + "/" + TNamedLock::FileNameOf(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        RaiseLastOSError("\r\n" + path);
    }
    return fd;
}

// A zombie still answers kill(pid, 0); for the waiter it has ended.
bool ProcessAlive(int pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    // The state letter comes after the last ')' and a space, because the command name inside the
    // parentheses may itself contain ')' or spaces. 'Z' means zombie. A stat file that cannot be
    // read counts as alive.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace

TNamedLock::~TNamedLock() {
    ::close(fd_);
}

std::string TNamedLock::FileNameOf(std::string_view name) {
    std::string file(name);
    for (char& c : file) {
        // Example: "a/b" becomes the file "a_b.lock", so "a/b" and "a_b" share one lock.
        if (c == '/' || c == '\\' || c == '\0') {
            c = '_';
        }
    }
    return file + ".lock";
}

std::unique_ptr<TNamedLock> TNamedLock::TryAcquire(std::string_view name) {
    const int fd = OpenLockFile(name);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<TNamedLock>(new TNamedLock(fd));
}

bool TNamedLock::IsHeld(std::string_view name) {
    const int fd = OpenLockFile(name);
    // A shared lock is refused exactly while someone holds the exclusive one.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

TFolderLock::~TFolderLock() {
    ::close(fd_);
}

std::unique_ptr<TFolderLock> TFolderLock::TryAcquire(const std::string& folder,
                                                     std::string_view fileName) {
    const std::string path = folder + "/" + std::string(fileName);
    // Non-blocking: a FIFO planted at the name must not stall the start.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    // Without the right to write or create, the file may still exist and open read-only, and flock
    // accepts a read-only descriptor.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    // Still no file, or the name is a link (ELOOP): the folder itself is locked instead.
    if (fd < 0 && (errno == ENOENT || errno == EACCES || errno == EROFS || errno == ELOOP)) {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        RaiseLastOSError("\r\n" + folder);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return nullptr;
        }
        RaiseOSErrorFromErrno(err, "\r\n" + path);
    }
    return std::unique_ptr<TFolderLock>(new TFolderLock(fd));
}

int CurrentProcessId() {
    return static_cast<int>(::getpid());
}

TProcessWaiter::~TProcessWaiter() {
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

std::unique_ptr<TProcessWaiter> TProcessWaiter::Open(int pid) {
    if (pid <= 0) {
        return nullptr;
    }
    // A pidfd becomes readable when its process ends, which is what Wait polls for.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        return std::unique_ptr<TProcessWaiter>(new TProcessWaiter(pid, static_cast<int>(fd)));
    }
    // ESRCH means the process is already gone. Any other error falls back to checking liveness by
    // pid on each wait.
    if (errno == ESRCH || !ProcessAlive(pid)) {
        return nullptr;
    }
    return std::unique_ptr<TProcessWaiter>(new TProcessWaiter(pid, -1));
}

bool TProcessWaiter::Wait(std::chrono::milliseconds timeout) {
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (rc < 0 && errno == EINTR);
        // A positive result means the pidfd is readable, so the process has ended; 0 means the
        // timeout passed.
        return rc > 0;
    }
    // No process descriptors: look every 50 ms.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!ProcessAlive(pid_)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        SleepMilliseconds(50);
    }
}

int StartProgram(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The program path is used as given, with no PATH search, and also serves as argv[0]. A
    // nonzero result from posix_spawn is its error code.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return static_cast<int>(pid);
}

void InstallShutdownSignals() {
    if (gSignalsInstalled) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = RecordSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes most interrupted system calls, so the loops around read and write rarely
    // see EINTR.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        ::sigaction(kShutdownSignals[i], &action, &gPrevious[i]);
    }
    gSignalsInstalled = true;
}

void RestoreShutdownSignals() {
    if (!gSignalsInstalled) {
        return;
    }
    for (int i = 0; i < 3; ++i) {
        ::sigaction(kShutdownSignals[i], &gPrevious[i], nullptr);
    }
    gSignalsInstalled = false;
    // Clears the request so that a later install starts fresh; the pending count is kept.
    gShutdownRequested.store(false, std::memory_order_relaxed);
}

bool TakeShutdownSignal() {
    int pending = gPendingSignals.load(std::memory_order_relaxed);
    while (pending > 0) {
        // Decrements only while the count is positive. A failed exchange reloads pending and tries
        // again, so two takers never consume the same signal.
        if (gPendingSignals.compare_exchange_weak(pending, pending - 1)) {
            return true;
        }
    }
    return false;
}

bool ShutdownRequested() {
    return gShutdownRequested.load(std::memory_order_relaxed);
}

void SleepMilliseconds(int milliseconds) {
    // Splits the value into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns. nanosleep
    // writes the remaining time back into ts, so an interrupted sleep resumes for only what is
    // left.
    timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace velm

// Process services of the updater: named locks, waiting for another process, starting a program,
// the shutdown signals and short sleeps.
//
// A named lock stands for a named mutex: an advisory lock on a file named after it in the
// per-user runtime folder. It "exists" while a live process holds it, and it goes away with the
// process that holds it, however that process ends.
//
// The shutdown signals (SIGTERM, SIGHUP, SIGINT) are only recorded by the signal handler; the
// main thread takes them with `TakeShutdownSignal` wherever it pumps its messages, so every
// reaction runs on the main thread. Everything else here is thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

class TNamedLock {
  public:
    ~TNamedLock();
    TNamedLock(const TNamedLock&) = delete;
    TNamedLock& operator=(const TNamedLock&) = delete;

    // Takes the lock; null when another holder has it. Fails with EOSError when the lock file
    // cannot be made.
    static std::unique_ptr<TNamedLock> TryAcquire(std::string_view name);
    // True while some holder (this process included) has the lock.
    static bool IsHeld(std::string_view name);
    // The lock file of a name (the name with path delimiters replaced).
    static std::string FileNameOf(std::string_view name);

  private:
    explicit TNamedLock(int fd) : fd_(fd) {}
    int fd_;
};

// An exclusive lock on one folder shared by every process that works in it, whichever user runs
// it: an advisory lock on the file `fileName` inside the folder (created when missing, never
// through a symbolic link). Where that file cannot be made or opened (a read-only folder, a
// link planted at the name) the folder itself is locked; a process that cannot create the file
// cannot change the folder either, so the two forms never guard conflicting work.
class TFolderLock {
  public:
    ~TFolderLock();
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

    // Takes the lock; null when another process holds it. Fails with EOSError naming the folder
    // when it cannot be opened at all.
    static std::unique_ptr<TFolderLock> TryAcquire(const std::string& folder,
                                                   std::string_view fileName);

  private:
    explicit TFolderLock(int fd) : fd_(fd) {}
    int fd_;
};

int CurrentProcessId();

// A process that is waited for. Opening fails (null) when the process does not exist any more.
class TProcessWaiter {
  public:
    ~TProcessWaiter();
    TProcessWaiter(const TProcessWaiter&) = delete;
    TProcessWaiter& operator=(const TProcessWaiter&) = delete;

    static std::unique_ptr<TProcessWaiter> Open(int pid);
    // Waits up to `timeout`; true when the process has ended.
    bool Wait(std::chrono::milliseconds timeout);

  private:
    TProcessWaiter(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    int pid_;
    int pidfd_;  // -1 where the kernel offers no process descriptors
};

// Starts a program with an argument vector (no shell, no quoting), in the current folder, with
// the current environment. Returns the process id, or -1 when it could not be started.
int StartProgram(const std::string& program, const std::vector<std::string>& arguments);

// Installs the recording handler for SIGTERM, SIGHUP and SIGINT (idempotent) and puts the
// previous handlers back.
void InstallShutdownSignals();
void RestoreShutdownSignals();
// True once for each shutdown signal received since the last call.
bool TakeShutdownSignal();
// True from the first shutdown signal on (whether taken or not) until the handlers are put back;
// safe from any thread. Transfers poll it to end at once when the session ends.
bool ShutdownRequested();

void SleepMilliseconds(int milliseconds);

}  // namespace velm

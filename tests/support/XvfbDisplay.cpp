/*
 * Starts a private Xvfb and an openbox window manager for window tests, each as a child killed
 * when the test process dies. XvfbDisplay passes the write end of a pipe to -displayfd and reads
 * the display number Xvfb writes there. It then sets DISPLAY and clears WAYLAND_DISPLAY, so later
 * X clients in this process use it. WindowManager must be made after that, since openbox and
 * ManagerRuns open the current DISPLAY, and it polls the root window for the
 * _NET_SUPPORTING_WM_CHECK property. On failure neither throws: each leaves Ready false with a
 * reason in Why.
 */
#include "tests/support/XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace velm::test {

namespace {

// How long the server may take to come up.
constexpr int kStartTimeoutMs = 10000;

// Forks a child that dies with the test process, whatever ends it, and whose standard streams go
// nowhere (so that it never holds the test's output open); 0 in the child, as fork returns.
pid_t ForkHelper() {
    // The death signal is set only in the child, so it takes effect in the helper and is inherited
    // across exec.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    return pid;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) {
        why_ = "no pipe for Xvfb";
        return;
    }
    // The write end's descriptor number is passed as text. pipe sets no close-on-exec flag, so the
    // descriptor stays open through fork and exec.
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv = {"Xvfb",         "-displayfd", fd,    "-screen", "0",
                                     "1280x1024x24", "-nolisten",  "tcp", "-dpi",    "96"};
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    // args points into argv, which the child still has after fork, so execvp receives valid
    // strings.
    const pid_t pid = ForkHelper();
    // The child drops the read end, and exits with 127 if no Xvfb is found on PATH.
    if (pid == 0) {
        ::close(fds[0]);
        ::execvp("Xvfb", args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        why_ = "Xvfb cannot be started";
        return;
    }
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    // Each poll waits up to ten seconds for the next byte. The number ends at a newline, at end of
    // file or on a timeout. The parent has closed its write end, so an Xvfb that dies gives end of
    // file at once.
    while (::poll(&wait, 1, kStartTimeoutMs) == 1) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number += c;
    }
    ::close(fds[0]);
    // No digits counts as failure, and the child is terminated and reaped so it does not linger.
    if (number.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        why_ = "Xvfb did not start (is the package xvfb installed?)";
        return;
    }
    // pid_ is set only on success, which is exactly what Ready reports.
    pid_ = pid;
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
}

XvfbDisplay::~XvfbDisplay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace velm::test

namespace velm::test {

namespace {

// True once a window manager has announced itself on the root window.
bool ManagerRuns() {
    // Each call opens its own connection to the display named by DISPLAY. The atom is looked up
    // with only_if_exists, so it is None until some client has created it. A running manager sets
    // this property on the root window to one window, so exactly one item means a manager is
    // there.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    bool found = false;
    if (check != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                               &type, &format, &items, &after, &data) == Success) {
            found = items == 1;
        }
        if (data != nullptr) {
            XFree(data);
        }
    }
    XCloseDisplay(display);
    return found;
}

}  // namespace

// --sm-disable keeps openbox from connecting to a session manager.
WindowManager::WindowManager() {
    const pid_t pid = ForkHelper();
    if (pid == 0) {
        ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) {
        why_ = "openbox cannot be started";
        return;
    }
    pid_ = pid;
    // Polls every 50 ms for up to ten seconds. The WNOHANG wait catches an openbox that has
    // already exited, for example when exec failed with 127, and clears pid_ because that child is
    // already reaped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ManagerRuns()) {
            ready_ = true;
            return;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = "openbox ended at once (is the package openbox installed?)";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After a timeout pid_ is still set, so the destructor still ends openbox.
    why_ = "openbox did not take the display";
}

WindowManager::~WindowManager() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace velm::test

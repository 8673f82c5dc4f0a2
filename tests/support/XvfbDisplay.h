// A private X display for the tests of the windows: starts Xvfb on a free display number (the
// server picks it and writes it to a pipe) and sets DISPLAY for the process. When Xvfb cannot be
// started, `Ready` is false and `Why` says why, so that the tests can skip with that text.
#pragma once

#include <sys/types.h>

#include <string>

namespace velm::test {

class XvfbDisplay {
  public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool Ready() const { return pid_ > 0; }
    const std::string& Why() const { return why_; }
    // ":N" of the running server.
    const std::string& Name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
    std::string why_;
};

// A window manager (openbox) on the current DISPLAY for as long as the object lives, for tests
// of where windows are placed. `Ready` is false, with `Why`, when it cannot be started or does
// not take the display within ten seconds.
class WindowManager {
  public:
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string why_;
};

}  // namespace velm::test

// What the program's user interface offers the signing service: the main loop, the hint of the
// tray icon with its "Выход" item, and the question whether a web site may use the service.
//
// One implementation is chosen at program start: the tray (wxWidgets) when a display is
// available and the toolkit starts, the headless one otherwise. Nothing else in the service asks
// whether a display exists.
//
// Threads: `Run` is called once, on the main thread. `Wake` and `AskAllowOrigin` may be called
// from any thread (server threads among them) while `Run` is running.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velm {

class IServiceUi {
  public:
    virtual ~IServiceUi() = default;
    // Runs the main loop until the user chooses "Выход" or a shutdown signal (SIGTERM, SIGINT,
    // SIGHUP) arrives. `tick` runs on the main thread at least every 100 ms and soon after each
    // `Wake`; it is where the service's main-thread work (the idle timer) happens. `hint` is the
    // tray icon's hint.
    virtual void Run(const std::string& hint, const std::function<void()>& tick) = 0;
    // Makes `Run` call `tick` soon.
    virtual void Wake() = 0;
    // Asks the user whether pages of `origin` (scheme://host[:port]) may use the service.
    // Blocks the calling thread until answered; false when refused, when nobody can answer
    // (headless), when the question goes unanswered for 60 seconds, or when the text is longer
    // than any origin can be (not asked). One question is on screen at a time.
    virtual bool AskAllowOrigin(const std::string& origin) = 0;
};

// The headless loop: pumps the shutdown signals, never asks (every unknown origin is refused).
std::unique_ptr<IServiceUi> NewHeadlessServiceUi();
// The tray program; null when no display is available (DISPLAY and WAYLAND_DISPLAY unset) or the
// toolkit does not start.
std::unique_ptr<IServiceUi> NewTrayServiceUi();

}  // namespace velm

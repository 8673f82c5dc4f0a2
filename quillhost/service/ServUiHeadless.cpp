/*
 * Runs the service's main loop without any window: it waits for a shutdown signal, calls the tick
 * at least every 100 ms or soon after Wake, and answers every question as refused or unavailable.
 */
#include <condition_variable>
#include <mutex>

#include "platform/Process.h"
#include "quillhost/service/ServUi.h"

namespace velm {

namespace {

// The plain service: no window, no questions; ends on a shutdown signal as on "Выход".
class THeadlessServiceUi : public IServiceUi {
  public:
    void Run(const std::string&, const std::function<void()>& tick) override {
        InstallShutdownSignals();
        while (!TakeShutdownSignal()) {
            {
                std::unique_lock lock(FLock);
                // The flag is reset under the lock and tick runs after the lock is released, so a
                // tick that calls Wake does not deadlock on the mutex.
                FWoken.wait_for(lock, std::chrono::milliseconds(100), [&] { return FWake; });
                FWake = false;
            }
            tick();
        }
        RestoreShutdownSignals();
    }
    void Wake() override {
        std::lock_guard lock(FLock);
        FWake = true;
        FWoken.notify_all();
    }
    bool AskAllowOrigin(const std::string&) override { return false; }
    // A default answer, whose Kind is Unavailable.
    TUserAnswer Ask(const TUserQuestion&) override { return {}; }
    void SetForgetHandler(std::function<void()>) override {}

  private:
    std::mutex FLock;
    std::condition_variable FWoken;
    bool FWake = false;  // guarded by FLock
};

}  // namespace

std::unique_ptr<IServiceUi> NewHeadlessServiceUi() {
    return std::make_unique<THeadlessServiceUi>();
}

}  // namespace velm

// quillhost: the local signing service for the pages of the web client.
#include <cstdio>
#include <memory>

#include "platform/Process.h"
#include "quillhost/service/ServModule.h"
#include "quillhost/service/ServSettings.h"
#include "quillhost/service/ServUi.h"
#include "quillhost/service/ServUtils.h"

namespace velm {

struct TChosenUi {
    std::unique_ptr<IServiceUi> Ui;
    // Whether somebody can answer the question about an unknown web site. Without a display the
    // site is refused and nothing is remembered, so a later graphical session still asks.
    bool CanAsk = false;
};

// The one place that decides between the tray and the plain service.
TChosenUi ChooseServiceUi() {
    return {NewHeadlessServiceUi(), false};
}

namespace {

constexpr char kMutexName[] = "QuillhostVelmMutex";

int RunQuillhost() {
    // Recorded from the start, so that a signal during start-up ends the loop at once.
    InstallShutdownSignals();
    TChosenUi chosen = ChooseServiceUi();
    IServiceUi& ui = *chosen.Ui;
    TOriginPolicy::TAsk ask;
    if (chosen.CanAsk)
        ask = [&ui](const std::string& origin) { return ui.AskAllowOrigin(origin); };
    TdmQuillhost dmQuillhost(
        LoadQuillhostSettings(), ui, {}, {},
        std::make_unique<TOriginPolicy>(TOriginPolicy::DefaultSystemFile(),
                                        TOriginPolicy::DefaultUserFile(), std::move(ask)));
    // A second copy ends here: its ports are taken.
    if (!dmQuillhost.Start())
        return 1;
    std::unique_ptr<TNamedLock> mutex;
    try {
        mutex = TNamedLock::TryAcquire(kMutexName);
    } catch (...) {
        // The mutex only tells others that the service runs; the service works without it.
    }
    ui.Run("Сервис ЭП VELM " + GetFileVersionStr(), [&] { dmQuillhost.Tick(); });
    dmQuillhost.Stop();
    return 0;
}

}  // namespace

}  // namespace velm

int main() {
    try {
        return velm::RunQuillhost();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillhost: %s\n", e.what());
        return 1;
    }
}

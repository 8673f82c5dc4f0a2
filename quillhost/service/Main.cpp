// quillhost: the local signing service for the pages of the web client.
#include <cstdio>
#include <memory>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "quillhost/service/ServCert.h"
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
    if (auto tray = NewTrayServiceUi()) {
        return {std::move(tray), true};
    }
    return {NewHeadlessServiceUi(), false};
}

// No key ships with the program: without a certificate and key beside it (or in the settings),
// the HTTPS port uses the pair made for this user, whose CA the user trusts once with
// quillhost-trust.
void UsePerUserCertificateWhenMissing(TQuillhostSettings& settings) {
    if (FileExists(settings.CertFile) && FileExists(settings.KeyFile)) {
        return;
    }
    try {
        const TServerCertPaths paths = EnsureServerCertificate();
        settings.CertFile = paths.CertFile;
        settings.KeyFile = paths.KeyFile;
    } catch (const std::exception& e) {
        // Plain HTTP still serves; the module logs that TLS is missing.
        std::fprintf(stderr, "quillhost: no per-user TLS certificate: %s\n", e.what());
    }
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
    TQuillhostSettings settings = LoadQuillhostSettings();
    UsePerUserCertificateWhenMissing(settings);
    TdmQuillhost dmQuillhost(
        std::move(settings), ui, {}, {},
        std::make_unique<TOriginPolicy>(TOriginPolicy::DefaultSystemFile(),
                                        TOriginPolicy::DefaultUserFile(), std::move(ask)));
    // A second copy ends here: its ports are taken.
    if (!dmQuillhost.Start())
        return 1;
    if (!chosen.CanAsk) {
        dmQuillhost.GetLogger()->WriteLine(
            "No display: requests that need the user's answer (signing with a password-protected "
            "key, creating a key) are refused unless the password file of unattended use "
            "(PasswordFile) has the password");
    }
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

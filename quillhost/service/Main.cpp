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
#include "tools/common/ToolSwitches.h"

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

// No key ships with the program: without an administrator's certificate and key (or the settings'),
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

constexpr char kHelp[] =
    "quillhost: the local signing service of the Velm web client.\n"
    "\n"
    "usage: quillhost\n"
    "       quillhost --help | --version\n"
    "\n"
    "Serves the pages of allowed web sites on 127.0.0.1 (HTTP port 50003, HTTPS port 50004);\n"
    "with a display it shows a tray icon, without one it runs until SIGTERM.\n";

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
    ui.SetLog([&dmQuillhost](const std::string& text) {
        dmQuillhost.GetLogger()->WriteLine(FormatLocalDateTime(std::chrono::system_clock::now()) +
                                           " " + text);
    });
    ui.Run("Сервис ЭП VELM " + GetFileVersionStr(), [&] { dmQuillhost.Tick(); });
    dmQuillhost.Stop();
    return 0;
}

}  // namespace

}  // namespace velm

int main(int argc, char** argv) {
    // The service reads no arguments: anything but the two standard switches is a mistake, told
    // before anything starts (no port is taken, no key pair is made).
    if (const auto status = velm::HandleStandardSwitches(argc, argv, "quillhost", velm::kHelp)) {
        return *status;
    }
    if (argc > 1) {
        std::fprintf(stderr, "quillhost: unexpected argument \"%s\" (see quillhost --help)\n",
                     argv[1]);
        return 2;
    }
    try {
        return velm::RunQuillhost();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillhost: %s\n", e.what());
        return 1;
    }
}

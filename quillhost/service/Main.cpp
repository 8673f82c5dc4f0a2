// quillhost: the local signing service for the pages of the web client.
//
// Exit statuses: 0 normal end; 1 the service could not start for any other reason; 2 usage
// error; 3 another quillhost of the same user already runs (the named lock tells); 4 a port is
// held by a program that is not our quillhost.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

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
constexpr int kExitFailed = 1;
constexpr int kExitAlreadyRuns = 3;
constexpr int kExitPortHeld = 4;
constexpr auto kTrimInterval = std::chrono::seconds(2);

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
    // The lock says whether this user's quillhost runs; taken before the ports, so that a port
    // held while nobody has the lock is known to be somebody else's.
    std::unique_ptr<TNamedLock> mutex;
    try {
        mutex = TNamedLock::TryAcquire(kMutexName);
        if (!mutex) {
            std::fprintf(stderr, "quillhost: another quillhost of this user already runs\n");
            return kExitAlreadyRuns;
        }
    } catch (const std::exception& e) {
        // Without the lock file the ports alone tell.
        std::fprintf(stderr, "quillhost: the lock %s cannot be made: %s\n", kMutexName, e.what());
    }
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
    std::string failure;
    switch (dmQuillhost.Start(failure)) {
        case TdmQuillhost::TStart::Started:
            break;
        case TdmQuillhost::TStart::PortHeld: {
            const std::string text =
                "port " + std::to_string(dmQuillhost.HeldPort()) + " is held by another program";
            std::fprintf(stderr, "quillhost: %s (%s)\n", text.c_str(), failure.c_str());
            WriteStampedLine(*dmQuillhost.GetLogger(), text);
            return kExitPortHeld;
        }
        case TdmQuillhost::TStart::Failed:
            std::fprintf(stderr, "quillhost: the service cannot listen: %s\n", failure.c_str());
            return kExitFailed;
    }
    // One line, so that the user's journal shows the service runs and where.
    std::fprintf(stderr,
                 "quillhost: listening on 127.0.0.1%s, HTTP port %d, HTTPS port %d (TLS %s), "
                 "log folder %s\n",
                 dmQuillhost.ListensOnIpv6() ? " and ::1" : "", dmQuillhost.BoundHttpPort(),
                 dmQuillhost.BoundHttpsPort(), dmQuillhost.BoundHttpsPort() > 0 ? "on" : "off",
                 LogFolder().c_str());
    std::fflush(stderr);
    if (!chosen.CanAsk) {
        dmQuillhost.GetLogger()->WriteLine(
            "No display: requests that need the user's answer (signing with a password-protected "
            "key, creating a key) are refused unless the password file of unattended use "
            "(PasswordFile) has the password");
    }
    ui.SetLog([&dmQuillhost](const std::string& text) {
        WriteStampedLine(*dmQuillhost.GetLogger(), text);
    });
    // Freed request memory goes back to the system every few seconds, under load as after it:
    // the heaps of the connection threads would otherwise keep what their busiest moment took.
    auto trimmed = std::chrono::steady_clock::now();
    ui.Run("Сервис ЭП VELM " + GetFileVersionStr(), [&] {
        dmQuillhost.Tick();
        if (const auto now = std::chrono::steady_clock::now(); now - trimmed >= kTrimInterval) {
            malloc_trim(0);
            trimmed = now;
        }
    });
    dmQuillhost.Stop();
    return 0;
}

}  // namespace

}  // namespace velm

int main(int argc, char** argv) {
    // Request bodies are large and short-lived: they get pages of their own, given back when the
    // request ends, so that the memory of the process follows the bodies in flight (the default
    // would keep them in per-thread heaps once a few had been freed).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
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
        return velm::kExitFailed;
    }
}

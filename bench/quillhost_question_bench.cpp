// The question before a key is used, on a private X display (Xvfb): how long a Sign request
// takes to put the question window on screen, and what a signature costs once the user let the
// program remember the password (the unlocked key is kept, so no key derivation happens) next to
// the key derivation itself and to a key without a password. The real crypto adapter library
// signs; requests go over loopback HTTP.
// Run: build/bench/bench_quillhost_question [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "codec/Base64.h"
#include "quillhost/crypto/NCryptoQarnLib.h"
#include "quillhost/crypto/NCryptoServ.h"
#include "quillhost/service/ServModule.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/SoftKeyStore.h"
#include "quillhost/wcrypto/WCryptoProv.h"

// After the CryptoAPI constants TRUE and FALSE, which the toolkit's macros would replace.
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

#include "quillhost/service/tray/QuestionWindow.h"
#include "quillhost/service/tray/TrayForm.h"
#include "tests/quillhost/TestSupport.h"
#include "tests/support/XvfbDisplay.h"

namespace {

using namespace velm;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "bench-password";

// What the main thread does with the next question window: note when it was seen and answer it.
struct TAnswering {
    std::mutex Lock;
    Clock::time_point Shown;  // guarded by Lock
    bool Remember = false;    // guarded by Lock: type the password and keep it, else cancel
};

struct TWorld {
    test::TTempHome Home;
    std::unique_ptr<TTrayServiceUi> Ui;
    std::unique_ptr<TdmQuillhost> Module;
    TBytes Protected, Plain;
    TAnswering Answering;
};
TWorld* gWorld = nullptr;

std::string Post(const TBytes& cert, const std::string& origin) {
    httplib::Client client("127.0.0.1", gWorld->Module->BoundHttpPort());
    client.set_read_timeout(60, 0);
    const std::string body =
        nlohmann::json{{"Params", "PKCS7_SIGN=1"},
                       {"Cert", Base64Encode(cert, false)},
                       {"XMLData", "<docs><doc><stringForSign>ZG9j</stringForSign></doc></docs>"}}
            .dump();
    const auto result =
        client.Post("/?act=Sign", httplib::Headers{{"Origin", origin}}, body, "application/json");
    return result ? result->body : std::string();
}

// Request to question on screen: the window is cancelled as soon as it shows.
void BM_RequestToQuestion(benchmark::State& state) {
    for (auto _ : state) {
        {
            std::lock_guard lock(gWorld->Answering.Lock);
            gWorld->Answering.Remember = false;
        }
        const Clock::time_point start = Clock::now();
        Post(gWorld->Protected, "https://first.example");
        std::lock_guard lock(gWorld->Answering.Lock);
        state.SetIterationTime(
            std::chrono::duration<double>(gWorld->Answering.Shown - start).count());
    }
}
BENCHMARK(BM_RequestToQuestion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A signature with the password remembered: no question, no key derivation.
void BM_SignRemembered(benchmark::State& state) {
    {
        std::lock_guard lock(gWorld->Answering.Lock);
        gWorld->Answering.Remember = true;
    }
    Post(gWorld->Protected, "https://remembered.example");  // asked once, remembered
    for (auto _ : state) {
        if (Post(gWorld->Protected, "https://remembered.example").rfind("[{", 0) != 0) {
            state.SkipWithError("not signed");
        }
    }
}
BENCHMARK(BM_SignRemembered)->Unit(benchmark::kMillisecond);

// The same signature with a key that has no password, the site remembered.
void BM_SignWithoutPassword(benchmark::State& state) {
    {
        std::lock_guard lock(gWorld->Answering.Lock);
        gWorld->Answering.Remember = true;
    }
    Post(gWorld->Plain, "https://plain.example");
    for (auto _ : state) {
        if (Post(gWorld->Plain, "https://plain.example").rfind("[{", 0) != 0) {
            state.SkipWithError("not signed");
        }
    }
}
BENCHMARK(BM_SignWithoutPassword)->Unit(benchmark::kMillisecond);

// What remembering saves per signature: opening the protected key (PBKDF2 and decryption).
void BM_UnlockKey(benchmark::State& state) {
    const TSecret password(kPassword);
    for (auto _ : state) {
        EVP_PKEY* key = softkey::LoadPrivateKey("PROTECTED", 1, {}, &password);
        EVP_PKEY_free(key);
    }
}
BENCHMARK(BM_UnlockKey)->Unit(benchmark::kMillisecond)->Iterations(10);

// On the main thread: a question window that has just shown is answered at once.
void AnswerQuestion() {
    auto* dialog = dynamic_cast<TKeyQuestionDialog*>(gWorld->Ui->QuestionDialog());
    if (dialog == nullptr || !dialog->IsShown()) {
        return;
    }
    std::lock_guard lock(gWorld->Answering.Lock);
    gWorld->Answering.Shown = Clock::now();
    if (!gWorld->Answering.Remember) {
        dialog->EndModal(wxID_CANCEL);
        return;
    }
    if (auto* secret = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("secret", dialog))) {
        secret->ChangeValue(kPassword);
    }
    for (const char* name : {"rememberSite", "rememberSecret"}) {
        if (auto* box = dynamic_cast<wxCheckBox*>(wxWindow::FindWindowByName(name, dialog))) {
            box->SetValue(true);
        }
    }
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    ok.SetEventObject(dialog->FindWindow(wxID_OK));
    dialog->FindWindow(wxID_OK)->GetEventHandler()->ProcessEvent(ok);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    test::XvfbDisplay display;
    if (!display.Ready()) {
        std::fprintf(stderr, "no X display: %s\n", display.Why().c_str());
        return 1;
    }
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    TWorld world;
    gWorld = &world;
    ::setenv("HOME", world.Home.Path().c_str(), 1);
    ::setenv("USERPROFILE", world.Home.Path().c_str(), 1);
    world.Home.SetProviders(test::SoftProviderConfig(kCryptoProName));
    test::WriteText(world.Home.Path() + "/config/velm/quillhost/origins.conf",
                    "allow https://first.example\nallow https://remembered.example\n"
                    "allow https://plain.example\n");
    world.Protected = test::IssueCertificateForNewContainer(world.Home.Path(), kCryptoProName,
                                                            "PROTECTED", "Защищённый");
    world.Plain = test::IssueCertificateForNewContainer(world.Home.Path(), kCryptoProName, "PLAIN",
                                                        "Открытый");
    for (const TBytes* der : {&world.Protected, &world.Plain})
        SetCertKeyLink("MY", AddToCertStore("MY", *der), FindKeyContainerFor(*der));
    softkey::SetContainerPassword("PROTECTED", nullptr, TSecret(kPassword));
    world.Ui = TTrayServiceUi::Create();
    if (!world.Ui) {
        std::fprintf(stderr, "the toolkit did not start\n");
        return 1;
    }
    // The main thread looks for the window every millisecond.
    world.Ui->SetTickInterval(std::chrono::milliseconds(1));
    TQuillhostSettings settings;
    settings.HttpPort = 0;
    settings.HttpsPort = 0;
    settings.PortsFile = world.Home.Path() + "/ports";
    settings.CertFile = world.Home.Path() + "/none.pem";
    settings.KeyFile = world.Home.Path() + "/none.key";
    world.Module = std::make_unique<TdmQuillhost>(settings, *world.Ui, [] {
        return std::make_shared<TQarnCryptoLibrary>(VELM_ADAPTER_PATH)->CreateSignProc();
    });
    if (std::string failure; world.Module->Start(failure) != TdmQuillhost::TStart::Started) {
        std::fprintf(stderr, "the service does not start: %s\n", failure.c_str());
        return 1;
    }
    std::thread runner;
    std::atomic<bool> finished{false};
    world.Ui->Run("bench", [&] {
        if (!runner.joinable()) {
            runner = std::thread([&] {
                benchmark::RunSpecifiedBenchmarks();
                finished = true;
            });
        } else if (finished) {
            world.Ui->Exit();
        } else {
            AnswerQuestion();
        }
    });
    runner.join();
    world.Module.reset();
    benchmark::Shutdown();
    return 0;
}

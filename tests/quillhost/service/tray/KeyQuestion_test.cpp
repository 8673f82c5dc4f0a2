// The question before a key is used, on a real X server (Xvfb): the service module with the tray
// program and the crypto adapter library, requests over loopback HTTP from another thread, and a
// simulated user who reads the window's texts through the toolkit and answers with the
// keyboard and the mouse.
// The CryptoAPI constants TRUE and FALSE come before the toolkit's macros of the same names.
#include "codec/Base64.h"
#include "quillhost/crypto/NCryptoQarnLib.h"
#include "quillhost/crypto/NCryptoServ.h"
#include "quillhost/service/ServModule.h"
#include "quillhost/wcrypto/CApi.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/SoftKeyStore.h"
#include "quillhost/wcrypto/WCryptoProv.h"
#include "quillhost/wcrypto/WCryptoUtils.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "quillhost/service/tray/QuestionWindow.h"
#include "quillhost/service/tray/TrayForm.h"
#include "tests/quillhost/TestSupport.h"
#include "tests/support/XvfbDisplay.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The only origin sent by default from Post; SetUp lists it as allowed in origins.conf, and the
// tests expect it in the "Запрос от:" label.
constexpr char kOrigin[] = "https://bank.example";
// SetUp sets this password on the SIGNER container, so a signature with that key succeeds only
// once a step types it.
constexpr char kPassword[] = "secret-1";
// The whole answer body is compared to this string, so any change to the code or the message text
// fails the Cancel and Esc expectations.
const std::string kCancelled =
    "{\"ErrorCode\":\"2148532334\",\"ErrorMsg\":\"Операция отменена "
    "пользователем\"}";  // SCARD_W_CANCELLED_BY_USER

// Created once for the whole test binary by the environment's SetUp and read by every test's
// SetUp; it stays null until the environment has run.
test::XvfbDisplay* gDisplay = nullptr;

class TDisplayEnvironment : public ::testing::Environment {
  public:
    // Every test shares one display. GDK_BACKEND and the removed WAYLAND_DISPLAY keep the toolkit
    // on X11, where wxUIActionSimulator's input and the focus checks apply. NO_AT_BRIDGE keeps GTK
    // from reaching for the accessibility bus.
    void SetUp() override {
        gDisplay = new test::XvfbDisplay();
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override { delete gDisplay; }
};
// Registered during static initialisation, so gtest runs SetUp before any test; gtest owns the
// environment object.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new TDisplayEnvironment());

// What the user saw in one question window.
struct TSeen {
    // Texts of the dialog's named labels, as Label returns them; a label that is missing and one
    // that is empty both read as "".
    std::string Origin, Action, Certificate, Organisation, ValidUntil, Message;
    // HasSecret and HasSecret2 say whether the password field and the repeat field exist.
    // FocusOnSecret is read before any typing, so it records where the dialog itself put the
    // focus.
    bool HasSecret = false, HasSecret2 = false, FocusOnSecret = false;
    bool OffersRememberSite = false, OffersRememberSecret = false;
    // Text of the wxID_OK button, whose label changes with the request: "Подписать" for signing,
    // "Создать" for a new key.
    std::string AcceptLabel;
};

// One answer of the simulated user.
struct TStep {
    // Accept and Cancel click the dialog's OK and Cancel buttons with the mouse; Escape sends the
    // Esc key to whichever window has focus.
    enum TAction { Accept, Cancel, Escape };
    std::string Type;   // typed into the secret field
    std::string Type2;  // typed into the repeat field
    // A click toggles a checkbox, so a step ticks these boxes only when they start unticked.
    bool RememberSite = false;
    bool RememberSecret = false;
    TAction Action = Accept;
};

// Types the password and then presses the accept button, because Action defaults to Accept.
TStep Typed(std::string password) {
    TStep step;
    step.Type = std::move(password);
    return step;
}
// Used for a new key: the first string goes into the secret field and the second into the repeat
// field, so unequal strings lead to the mismatch message.
TStep TypedTwice(std::string first, std::string second) {
    TStep step;
    step.Type = std::move(first);
    step.Type2 = std::move(second);
    return step;
}
// Also ticks both remember boxes before accepting. This makes later requests from the same origin
// to the same container go through without a question.
TStep Remembered(std::string password) {
    TStep step = Typed(std::move(password));
    step.RememberSite = true;
    step.RememberSecret = true;
    return step;
}
// Types nothing and only performs the action. The empty Type and Type2 make Answer skip both
// fields.
TStep Pressed(TStep::TAction action) {
    TStep step;
    step.Action = action;
    return step;
}

// Looks the window up by name among the dialog's children and returns its label as UTF-8.
std::string Label(wxWindow* dialog, const char* name) {
    wxWindow* w = wxWindow::FindWindowByName(name, dialog);
    return w ? w->GetLabel().utf8_string() : std::string();
}

class KeyQuestionTest : public ::testing::Test {
  protected:
    // The order matters. Tests are skipped without a display. HOME and USERPROFILE point at the
    // temporary home before providers, origins and key stores are written there. The signer's
    // container gets its password before the module starts serving.
    void SetUp() override {
        if (!gDisplay->Ready()) {
            GTEST_SKIP() << gDisplay->Why();
        }
        ::setenv("DISPLAY", gDisplay->Name().c_str(), 1);
        ::setenv("HOME", home.Path().c_str(), 1);
        ::setenv("USERPROFILE", home.Path().c_str(), 1);
        home.SetProviders(test::SoftProviderConfig(kCryptoProName));
        // Two origins are allowed. The remembering test uses the second one to show that a
        // remembered answer holds for one origin only.
        test::WriteText(home.Path() + "/config/velm/quillhost/origins.conf",
                        std::string("allow ") + kOrigin + "\nallow https://other.example\n");
        // A signer whose key lies in a password-protected container.
        signer = test::IssueCertificateForNewContainer(home.Path(), kCryptoProName, "SIGNER",
                                                       "Подписант");
        // Puts the certificate into the MY store and links it to its container, so a Sign body
        // that carries this certificate finds the key.
        SetCertKeyLink("MY", AddToCertStore("MY", signer), FindKeyContainerFor(signer));
        softkey::SetContainerPassword("SIGNER", nullptr, TSecret(kPassword));
        ui = TTrayServiceUi::Create();
        ASSERT_NE(ui, nullptr);
        // Shortens the wait during which the accept button stays disabled after a wrong password.
        // RunUser waits out this delay before each answer.
        ui->SetRetryDelay(50ms);
        // Starting the module last lets it read the providers, origins and stores prepared above.
        NewModule();
    }
    // The module is released before the ui because it was built with a reference to *ui.
    void TearDown() override {
        module.reset();
        ui.reset();
    }

    // Port 0 lets the system choose free ports, and Post reads the chosen one back through
    // BoundHttpPort. A second call replaces the running module while keeping the ui, which is how
    // a test checks what a new program forgets.
    void NewModule() {
        module.reset();
        TQuillhostSettings settings;
        settings.HttpPort = 0;
        settings.HttpsPort = 0;
        settings.PortsFile = home.Path() + "/ports";
        settings.CertFile = home.Path() + "/none.pem";
        settings.KeyFile = home.Path() + "/none.key";
        module = std::make_unique<TdmQuillhost>(settings, *ui, [] {
            // The factory loads the adapter library at VELM_ADAPTER_PATH each time it is called,
            // and hands the module that library's sign process.
            return std::make_shared<TQarnCryptoLibrary>(VELM_ADAPTER_PATH)->CreateSignProc();
        });
        std::string failure;
        ASSERT_EQ(module->Start(failure), TdmQuillhost::TStart::Started) << failure;
    }

    // Opens a new client per request against the module's bound HTTP port. An empty origin leaves
    // out the Origin header, and the dialog then names a local program. A transport failure
    // returns "no answer", so the caller's comparison fails with readable text.
    std::string Post(const std::string& act, const std::string& body,
                     const std::string& origin = kOrigin) {
        httplib::Client client("127.0.0.1", module->BoundHttpPort());
        // A 60 s read timeout, so the request can stay open while the simulated user answers one
        // or more questions.
        client.set_read_timeout(60, 0);
        httplib::Headers headers;
        if (!origin.empty()) {
            headers.emplace("Origin", origin);
        }
        const auto result = client.Post("/?act=" + act, headers, body, "application/json");
        return result ? result->body : "no answer";
    }
    // Builds a Sign body with `documents` documents. Each stringForSign holds the Base64 of the
    // two bytes 'd' and the document's digit: 3 gives d0, d1 and d2. The signer certificate
    // travels Base64-encoded in Cert.
    std::string SignBody(int documents) {
        std::string xml = "<docs>";
        for (int i = 0; i < documents; ++i) {
            xml += "<doc n=\"" + std::to_string(i) + "\"><stringForSign>" +
                   Base64Encode(TBytes{'d', static_cast<std::uint8_t>('0' + i)}, false) +
                   "</stringForSign></doc>";
        }
        return nlohmann::json{{"Params", "PKCS7_SIGN=1"},
                              {"Cert", Base64Encode(signer, false)},
                              {"XMLData", xml + "</docs>"}}
            .dump();
    }

    // Runs the program's loop while `requests` runs on another thread; every question window
    // that opens is read into `seen` and answered by the next step.
    void RunUser(const std::function<void()>& requests, std::deque<TStep> steps) {
        // Started from the first tick, so the requests reach the module only once the program's
        // loop is running and can show questions.
        std::thread client;
        std::atomic<bool> done{false};
        // Guards against re-entry. Answer calls wxYield, which processes events, and one of those
        // events can be this same tick.
        bool busy = false;
        // The number of ticks in a row that the same dialog has been shown with its button
        // enabled. The answer comes at 3. Setting it to -5 afterwards makes a dialog that
        // reappears as the same object (a password asked again) wait 8 ready ticks. A new or
        // disabled dialog resets it to 0.
        int shownTicks = 0;
        wxDialog* last = nullptr;
        const auto start = std::chrono::steady_clock::now();
        ui->Run("hint", [&] {
            if (busy) {
                return;  // the simulator processes events, this tick among them
            }
            busy = true;
            // The first tick only starts the client. Later ticks either end the loop or look for a
            // question.
            if (!client.joinable()) {
                client = std::thread([&] {
                    requests();
                    done = true;
                });
            } else if (done || std::chrono::steady_clock::now() - start > 60s) {
                ui->Exit();
            } else if (auto* dialog = dynamic_cast<TKeyQuestionDialog*>(ui->QuestionDialog());
                       dialog && dialog->IsShown()) {
                // Waits while a wrong password's delay keeps the button disabled.
                const bool ready = dialog->FindWindow(wxID_OK)->IsEnabled();
                shownTicks = dialog == last && ready ? shownTicks + 1 : 0;
                last = dialog;
                if (shownTicks == 3) {  // drawn, and focus settled
                    Answer(*dialog, steps);
                    shownTicks = -5;  // the answer's effect shows before the next look
                }
            }
            busy = false;
        });
        // Run has returned by now, so the client is either finished or blocked in Post. join waits
        // for its last request.
        client.join();
        // Each question consumes one step. Steps left over mean the service asked fewer questions
        // than the test expected.
        EXPECT_TRUE(steps.empty()) << steps.size() << " answers were not asked for";
    }

    // Records everything that is visible before touching the dialog, then applies the next step in
    // question order: type, tick the boxes, then accept, cancel or press Esc.
    void Answer(TKeyQuestionDialog& dialog, std::deque<TStep>& steps) {
        TSeen s;
        s.Origin = Label(&dialog, "origin");
        s.Action = Label(&dialog, "action");
        s.Certificate = Label(&dialog, "certificate");
        s.Organisation = Label(&dialog, "organisation");
        s.ValidUntil = Label(&dialog, "validUntil");
        s.Message = Label(&dialog, "message");
        // The cast yields null when the dialog has no window of that name, which is how HasSecret
        // and HasSecret2 become false.
        auto* secret = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("secret", &dialog));
        auto* secret2 = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("secret2", &dialog));
        auto* rememberSite =
            dynamic_cast<wxCheckBox*>(wxWindow::FindWindowByName("rememberSite", &dialog));
        auto* rememberSecret =
            dynamic_cast<wxCheckBox*>(wxWindow::FindWindowByName("rememberSecret", &dialog));
        s.HasSecret = secret != nullptr;
        s.HasSecret2 = secret2 != nullptr;
        s.FocusOnSecret = secret != nullptr && wxWindow::FindFocus() == secret;
        s.OffersRememberSite = rememberSite != nullptr;
        s.OffersRememberSecret = rememberSecret != nullptr;
        s.AcceptLabel = dialog.FindWindow(wxID_OK)->GetLabel().utf8_string();
        // With VELM_QUESTION_SCREENSHOT set, ImageMagick's import captures the whole display at
        // the first question only, into the file that the variable names.
        if (const char* shot = std::getenv("VELM_QUESTION_SCREENSHOT"); shot && seen.empty()) {
            EXPECT_EQ(std::system(("import -window root '" + std::string(shot) + "'").c_str()), 0);
        }
        seen.push_back(s);
        // An extra question is cancelled so that its request returns instead of waiting until the
        // time bound.
        if (steps.empty()) {
            ADD_FAILURE() << "an unexpected question: " << s.Action;
            dialog.EndModal(wxID_CANCEL);
            return;
        }
        const TStep step = steps.front();
        steps.pop_front();
        // The simulator sends real input events to the X display, so the dialog sees them as it
        // would see the user's.
        wxUIActionSimulator sim;
        // Points 8 px inside the left edge at mid-height, where a checkbox keeps its box. wxYield
        // lets the click be handled before the next action.
        const auto click = [&](wxWindow* w) {
            const wxRect rect = w->GetScreenRect();
            sim.MouseMove(rect.GetX() + 8, rect.GetY() + rect.GetHeight() / 2);
            sim.MouseClick();
            wxYield();
        };
        // A failed ASSERT inside the lambda returns only from the lambda. The failure is recorded,
        // but Answer goes on to the remaining actions.
        const auto type = [&](wxTextCtrl* field, const std::string& text) {
            ASSERT_NE(field, nullptr);
            field->SetFocus();
            wxYield();
            sim.Text(text.c_str());
            wxYield();
        };
        // An empty string means nothing is typed, so the field keeps whatever the dialog shows.
        if (!step.Type.empty()) {
            type(secret, step.Type);
        }
        if (!step.Type2.empty()) {
            type(secret2, step.Type2);
        }
        if (step.RememberSite) {
            ASSERT_NE(rememberSite, nullptr);
            click(rememberSite);
        }
        if (step.RememberSecret) {
            ASSERT_NE(rememberSecret, nullptr);
            click(rememberSecret);
        }
        switch (step.Action) {
            case TStep::Accept:
                click(dialog.FindWindow(wxID_OK));
                break;
            case TStep::Cancel:
                click(dialog.FindWindow(wxID_CANCEL));
                break;
            case TStep::Escape:
                sim.Char(WXK_ESCAPE);
                break;
        }
    }

    // A temporary directory that serves as HOME, holding the configuration, the stores and the key
    // containers of one test.
    test::TTempHome home;
    // Bytes of the issued signer certificate. They are added to the MY store and sent
    // Base64-encoded in every Sign body.
    TBytes signer;
    std::unique_ptr<TTrayServiceUi> ui;
    std::unique_ptr<TdmQuillhost> module;
    // One entry per question, appended across RunUser calls, so a test that calls RunUser again
    // clears it itself.
    std::vector<TSeen> seen;
};

// Counts every occurrence of "sign":" and requires the answer to begin with an array of objects. A
// signed answer for 3 documents must therefore contain exactly 3. ++at moves the search past the
// current match.
bool IsSigned(const std::string& answer, int documents) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = answer.find("\"sign\":\"", at)) != std::string::npos; ++at) {
        ++n;
    }
    return answer.starts_with("[{") && n == static_cast<std::size_t>(documents);
}

// Who asks, what for and with which certificate; the password asked again after a wrong one;
// "Отмена" and Esc refuse with the user-cancelled error and sign nothing.
TEST_F(KeyQuestionTest, SignShowsTheRequestAndSignsOnlyAfterThePassword) {
    std::string signedAnswer, cancelled, escaped;
    RunUser(
        [&] {
            // The three requests run one after another on a single thread, so the questions come
            // one at a time and take the steps in order. The first request uses the first two
            // steps, and the last request goes out without an Origin header.
            signedAnswer = Post("Sign", SignBody(3));
            cancelled = Post("Sign", SignBody(1));
            escaped = Post("Sign", SignBody(1), "");
        },
        {Typed("wrong"), Typed(kPassword), Pressed(TStep::Cancel), Pressed(TStep::Escape)});
    EXPECT_TRUE(IsSigned(signedAnswer, 3)) << signedAnswer;
    EXPECT_EQ(cancelled, kCancelled);
    EXPECT_EQ(escaped, kCancelled);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].Origin, "Запрос от: https://bank.example");
    EXPECT_EQ(seen[0].Action, "Действие: подписать 3 документа");
    EXPECT_EQ(seen[0].Certificate, "Сертификат: Подписант");
    EXPECT_TRUE(seen[0].ValidUntil.starts_with("Действителен до: ")) << seen[0].ValidUntil;
    EXPECT_EQ(seen[0].AcceptLabel, "Подписать");
    EXPECT_TRUE(seen[0].HasSecret);
    EXPECT_TRUE(seen[0].FocusOnSecret);
    EXPECT_TRUE(seen[0].OffersRememberSite);
    EXPECT_TRUE(seen[0].OffersRememberSecret);
    EXPECT_EQ(seen[0].Message, "");
    EXPECT_EQ(seen[1].Message, "Неверный пароль");  // the same request, asked again
    EXPECT_EQ(seen[2].Action, "Действие: подписать 1 документ");
    EXPECT_EQ(seen[3].Origin, "Запрос от: локальная программа");
}

TEST_F(KeyQuestionTest, FiveWrongPasswordsEndTheRequest) {
    std::string answer;
    RunUser([&] { answer = Post("Sign", SignBody(1)); },
            {Typed("a"), Typed("b"), Typed("c"), Typed("d"), Typed("e")});
    // After five wrong passwords the request ends with an error instead of asking a sixth time;
    // the five steps match the five questions.
    EXPECT_TRUE(answer.starts_with("{\"ErrorCode\":\"2148532331\"")) << answer;  // wrong PIN
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4].Message, "Неверный пароль");
}

// "Не спрашивать" and "Запомнить пароль" hold per origin and container until the tray's
// "Забыть пароли и разрешения" or the end of the program.
TEST_F(KeyQuestionTest, RemembersOnlyWhenAskedAndUntilForgotten) {
    std::string first, again, otherSite, afterForget;
    RunUser(
        [&] {
            first = Post("Sign", SignBody(1));
            again = Post("Sign", SignBody(2));  // no question
            // Remembering holds per origin, so this origin is asked, and Cancel refuses the
            // request.
            otherSite = Post("Sign", SignBody(1), "https://other.example");
            // What the tray's menu item does, chosen on the main thread.
            std::promise<void> forgotten;
            // The menu is built and its item dispatched on the main thread, as a choice in the
            // tray would be. The promise holds the client thread back until the forgetting is
            // done.
            wxTheApp->CallAfter([&] {
                TTrayIcon* icon = ui->TrayIcon();
                std::unique_ptr<wxMenu> menu(icon->CreatePopupMenu());
                const int id = menu->FindItem(wxString::FromUTF8("Забыть пароли и разрешения"));
                EXPECT_NE(id, wxNOT_FOUND);
                wxCommandEvent chosen(wxEVT_MENU, id);
                chosen.SetEventObject(menu.get());
                icon->SafelyProcessEvent(chosen);
                forgotten.set_value();
            });
            forgotten.get_future().wait();
            // Asked again after forgetting: the step Cancel refuses, and seen[2] shows the
            // password field.
            afterForget = Post("Sign", SignBody(1));
        },
        {Remembered(kPassword), Pressed(TStep::Cancel), Pressed(TStep::Cancel)});
    EXPECT_TRUE(IsSigned(first, 1)) << first;
    EXPECT_TRUE(IsSigned(again, 2)) << again;
    EXPECT_EQ(otherSite, kCancelled);
    EXPECT_EQ(afterForget, kCancelled);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].Origin, "Запрос от: https://other.example");
    EXPECT_TRUE(seen[2].HasSecret);  // the password is asked for again

    // Remembered, then a new program (module): nothing is remembered there.
    seen.clear();
    std::string remembered, afterRestart;
    RunUser([&] { remembered = Post("Sign", SignBody(1)); }, {Remembered(kPassword)});
    EXPECT_TRUE(IsSigned(remembered, 1)) << remembered;
    // Replaces the module with the same ui. The password remembered by the old module is not known
    // to the new one, so the next request asks again.
    NewModule();
    RunUser([&] { afterRestart = Post("Sign", SignBody(1)); }, {Pressed(TStep::Cancel)});
    EXPECT_EQ(afterRestart, kCancelled);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].HasSecret);
}

// A new key: the requested subject, the new password twice (a mismatch asked again), the
// container encrypted under it.
TEST_F(KeyQuestionTest, GenerateKeysAsksForTheNewPasswordTwice) {
    std::string answer, cancelled;
    // The subject that the dialog shows comes from certAttrs: CN is checked in the certificate
    // label.
    const std::string body =
        R"({"serialNumber":"","params":"","certAttrs":"CN=Новый владелец;O=Бюджет",)"
        R"("enhancedKeyUsage":"","exportable":false})";
    RunUser(
        [&] {
            answer = Post("GenerateKeys", body);
            cancelled = Post("GenerateKeys", body);
        },
        {TypedTwice("first-1", "other-2"), TypedTwice("new-pass", "new-pass"),
         Pressed(TStep::Cancel)});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Action, "Действие: создать ключ и запрос на сертификат");
    EXPECT_NE(seen[0].Certificate.find("Новый владелец"), std::string::npos) << seen[0].Certificate;
    EXPECT_EQ(seen[0].AcceptLabel, "Создать");
    EXPECT_TRUE(seen[0].HasSecret2);
    EXPECT_FALSE(seen[0].OffersRememberSite);
    EXPECT_EQ(seen[1].Message, "Пароли не совпадают");
    EXPECT_EQ(cancelled, kCancelled);
    // "keyContainer=" is 13 characters long; the container name is taken as the 41 characters that
    // follow it.
    const auto at = answer.find("keyContainer=");
    ASSERT_NE(at, std::string::npos) << answer;
    const std::string container = answer.substr(at + 13, 41);
    EXPECT_TRUE(softkey::IsKeyEncrypted(container, capi::AT_KEYEXCHANGE));
    const TSecret password("new-pass");
    // The key loads only with the password typed twice, which shows that the container is
    // encrypted under that password.
    EVP_PKEY* key = softkey::LoadPrivateKey(container, capi::AT_KEYEXCHANGE, {}, &password);
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);
    // Only the one container: the cancelled request created nothing.
    std::size_t containers = 0;
    // SetUp's SIGNER container does not start with "VELM-", so the count covers only the generated
    // containers.
    for (const auto& name : ListKeyContainers()) {
        containers += name.starts_with("VELM-") ? 1 : 0;
    }
    EXPECT_EQ(containers, 1u);
}

}  // namespace
}  // namespace velm

// What the program's user interface offers the signing service: the main loop, the hint of the
// tray icon with its "Выход" item, the question whether a web site may use the service, and the
// question before each use of a key (signing, creating a key, unlocking a token) with its secret.
//
// One implementation is chosen at program start: the tray (wxWidgets) when a display is
// available and the toolkit starts, the headless one otherwise. Nothing else in the service asks
// whether a display exists.
//
// Threads: `Run` is called once, on the main thread. `Wake`, `AskAllowOrigin` and `Ask` may be
// called from any thread (server threads among them) while `Run` is running; `SetForgetHandler`
// before `Run`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "quillhost/wcrypto/Secret.h"

namespace velm {

// What a key-use question asks for besides the yes or no of its buttons.
enum class TSecretKind {
    None,         // the buttons only
    Password,     // the password of a key container, once
    NewPassword,  // a new container password typed twice; the window itself refuses a mismatch
                  // ("Пароли не совпадают") and an empty password, Verify is not called for it
    Pin,  // the PIN of a token: "PIN-код токена «<SecretLabel>»", with SecretStatus below
};

// What the user is asked to allow. The button is "Подписать" for Sign, "Создать" for CreateKey.
enum class TQuestionAction {
    Sign,       // sign DocumentCount documents with the certificate's key
    CreateKey,  // create a key pair and a certificate request for the requested subject
};

// The outcome of checking one typed secret (see TUserQuestion::Verify).
struct TVerifyResult {
    bool Accepted = false;
    // Shown in the window when not accepted, for example "Неверный пароль".
    std::string Message;
    // Replaces the status line under the field when not empty (a token's tries left).
    std::string Status;
    // No further try can succeed (a locked token): the question ends as TAnswerKind::Failed.
    bool Final = false;
};

// One question before a key is used. Texts are UTF-8 and come partly from requests: the window
// shows them as plain text with control characters replaced, never as markup.
struct TUserQuestion {
    // The page that asks (scheme://host[:port]); empty when the request came without one, shown
    // as "локальная программа".
    std::string Origin;
    TQuestionAction Action = TQuestionAction::Sign;
    std::size_t DocumentCount = 0;  // Sign only
    // Sign: the certificate's subject common name, organisation and "valid until" date
    // (DD.MM.YYYY). CreateKey: Subject is the requested subject as text, the others empty.
    std::string Subject;
    std::string Organisation;
    std::string ValidUntil;
    TSecretKind Secret = TSecretKind::None;
    std::string SecretLabel;   // Pin: the token's label
    std::string SecretStatus;  // Pin: the line under the field (tries left); may be empty
    // Which "remember" check boxes the window offers: "Не спрашивать для этого сайта до выхода из
    // программы" and, with a Password or Pin field, "Запомнить пароль до выхода".
    bool OfferRememberSite = true;
    bool OfferRememberSecret = false;
    // Checks a typed secret (Password and Pin). Called on the UI's main thread while the window
    // stays open and shows that it is busy; must not block for more than a few seconds. Null:
    // every secret is accepted. A refused secret is asked again in the same window with the
    // result's message, after a delay that grows with every wrong try, at most MaxTries times.
    std::function<TVerifyResult(const TSecret& secret)> Verify;
    int MaxTries = 5;
};

enum class TAnswerKind {
    Accepted,     // the user pressed the action button (and Verify accepted the secret)
    Cancelled,    // "Отмена", Esc, the close box, the question timed out or the program ends
    Failed,       // MaxTries wrong secrets, or Verify said Final; FailMessage says why
    Unavailable,  // nobody can answer: no display (the headless program)
};

struct TUserAnswer {
    TAnswerKind Kind = TAnswerKind::Unavailable;
    // The accepted secret (empty for TSecretKind::None); the caller wipes it by destroying it.
    TSecret Secret;
    bool RememberSite = false;    // only when offered and checked
    bool RememberSecret = false;  // only when offered and checked
    std::string FailMessage;      // Failed: the last Verify message
};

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
    // (headless), or when the question goes unanswered for 60 seconds.
    virtual bool AskAllowOrigin(const std::string& origin) = 0;
    // Shows one modal question window on top of the others and blocks the calling thread until
    // it is answered. Questions are asked one at a time; a question waits for the one on screen.
    // The headless UI answers Unavailable at once.
    virtual TUserAnswer Ask(const TUserQuestion& question) = 0;
    // What the tray's item "Забыть пароли и разрешения" runs (on the main thread). The headless
    // UI has no menu and ignores it.
    virtual void SetForgetHandler(std::function<void()> forget) = 0;
};

// The headless loop: pumps the shutdown signals, never asks (every unknown origin is refused).
std::unique_ptr<IServiceUi> NewHeadlessServiceUi();
// The tray program; null when no display is available (DISPLAY and WAYLAND_DISPLAY unset) or the
// toolkit does not start.
std::unique_ptr<IServiceUi> NewTrayServiceUi();

}  // namespace velm

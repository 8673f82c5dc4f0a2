/*
 * Decides, per request, whether a key may be used and hands back what unlocks it. Approve picks
 * the token, new-key or signing path. Each path starts from QuestionAbout, asks FUi, and turns the
 * answer's kind into a TKeyGrant or an EKeyUseRefused. FSites, FKeys and FWarned are shared by all
 * requests under FLock, which is never held while a question is open. When nobody can answer, the
 * password file named at construction stands in for the user.
 */
#include "quillhost/service/ServKeyGate.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "quillhost/wcrypto/CApi.h"
#include "quillhost/wcrypto/SoftKeyStore.h"

namespace velm {

namespace {

using capi::SCARD_W_CANCELLED_BY_USER;
using capi::SCARD_W_CARD_NOT_AUTHENTICATED;
using capi::SCARD_W_WRONG_CHV;

constexpr char kCancelled[] = "Операция отменена пользователем";
// Appended to refusals made when the UI reports Unavailable and neither a cached login nor the
// password file supplies the secret.
constexpr char kNoDisplay[] =
    "сервис работает без экрана, и ответить на вопрос некому. Для работы без пользователя "
    "администратор может указать файл паролей (настройка PasswordFile)";

// The container's key unlocked with `password`, in the form handed to the adapter. EOSError with
// SCARD_W_WRONG_CHV for a wrong password.
TUnlockedKey Unlock(const TCertKeyLink& key, const TSecret& password) {
    // The unique_ptr frees the EVP_PKEY both on return and when LoadPrivateKey or PrivateKeyDer
    // throws; only the DER copy leaves this function.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        softkey::LoadPrivateKey(key.Container, key.KeySpec, softkey::EnginePathOf(key.Provider),
                                &password),
        EVP_PKEY_free);
    // A shared pointer to const, so FKeys and every grant offering the key hold the same bytes,
    // released when the last holder drops them.
    return std::make_shared<const TSecret>(softkey::PrivateKeyDer(pkey.get()));
}

// What the question shows about the request: who asks, for what, with which certificate.
TUserQuestion QuestionAbout(const TKeyUse& use) {
    // Only the descriptive fields are copied; each caller then sets the secret kind, the remember
    // offers and Verify for its own case.
    TUserQuestion question;
    question.Origin = use.Origin;
    question.Action = use.Action;
    question.DocumentCount = use.DocumentCount;
    question.Subject = use.Subject;
    question.Organisation = use.Organisation;
    question.ValidUntil = use.ValidUntil;
    return question;
}

}  // namespace

std::string DateText(double dateTime) {
    using namespace std::chrono;
    const sys_days day = sys_days(1899y / December / 30) + days(static_cast<long>(dateTime));
    const year_month_day ymd(day);
    char text[16];
    // snprintf truncates a year wider than four digits rather than overrunning the 16-byte buffer.
    std::snprintf(text, sizeof text, "%02u.%02u.%04d", static_cast<unsigned>(ymd.day()),
                  static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
    return text;
}

TKeyGrant TKeyGate::Approve(const TKeyUse& use, ILogger& log) {
    // The token test comes first, so a CreateKey request aimed at a token goes through
    // ApproveToken, never ApproveCreate.
    if (use.Token) {
        return ApproveToken(use);
    }
    if (use.Action == TQuestionAction::CreateKey) {
        return ApproveCreate(use);
    }
    return ApproveSign(use, log);
}

void TKeyGate::Forget() {
    std::lock_guard lock(FLock);
    FSites.clear();
    FKeys.clear();  // the unlocked keys are wiped when the last request using one ends
    // FWarned is not cleared, so the log warns about an unprotected container once per program
    // run, even across Forget.
    p11::LogoutAll();
}

TKeyGrant TKeyGate::ApproveToken(const TKeyUse& use) {
    p11::TToken token = *use.Token;
    const std::string name = "«" + token.Label + "»";
    // Read before taking the lock: a remembered site is honoured only while the token is still
    // logged in, so after a logout the question comes back.
    const bool loggedIn = p11::IsLoggedIn(token);
    const bool sign = use.Action == TQuestionAction::Sign;
    const TPlace place{use.Origin, token.Name()};
    TKeyGrant grant;
    {
        std::lock_guard lock(FLock);
        if (sign && loggedIn && FSites.count(place) != 0) {
            grant.TokenLogin = std::make_unique<TTokenLogin>(token, true);
            return grant;
        }
    }
    // A locked PIN is refused only when no login exists; a token already logged in may still be
    // used.
    if (!loggedIn && (token.Flags & p11::kPinLockedFlag)) {
        throw EKeyUseRefused(p11::kPinLocked, "PIN-код токена " + name +
                                                  " заблокирован; разблокируйте его средствами "
                                                  "токена");
    }
    const auto withStatus = [&](std::string text) {
        // Read at throw time, so the status shown reflects the PIN attempts just made.
        const std::string status = token.PinStatus();
        return status.empty() ? text : text + " (" + status + ")";
    };
    TUserQuestion question = QuestionAbout(use);
    // A logged-in token still gets the question, without a PIN field, so the user confirms the
    // use.
    question.Secret = loggedIn ? TSecretKind::None : TSecretKind::Pin;
    question.SecretLabel = token.Label;
    question.SecretStatus = token.PinStatus();
    question.OfferRememberSite = sign;
    question.OfferRememberSecret = !loggedIn;
    if (!loggedIn) {
        // Captures the local token by reference; this is valid because Ask returns before the
        // token goes out of scope.
        question.Verify = [&token](const TSecret& pin) { return CheckTokenPin(token, pin); };
    }
    const TUserAnswer answer = FUi.Ask(question);
    switch (answer.Kind) {
        case TAnswerKind::Unavailable: {
            // With no display, an existing login is used as is; otherwise the PIN comes only from
            // the password file, looked up by the token's label.
            if (loggedIn) {
                grant.TokenLogin = std::make_unique<TTokenLogin>(token, true);
                return grant;
            }
            std::optional<TSecret> pin;
            if (!FPasswordFile.empty()) {
                try {
                    pin = TSecretFile(FPasswordFile).Find(token.Label);
                } catch (const Exception& e) {
                    throw EKeyUseRefused(SCARD_W_CARD_NOT_AUTHENTICATED, e.Message());
                }
            }
            if (!pin) {
                throw EKeyUseRefused(SCARD_W_CARD_NOT_AUTHENTICATED,
                                     "PIN-код токена " + name + " не введён: " + kNoDisplay);
            }
            const TVerifyResult r = CheckTokenPin(token, *pin);
            if (!r.Accepted) {
                // A final verify failure is reported as a locked PIN with the verifier's own
                // message; otherwise it is a wrong PIN.
                throw EKeyUseRefused(
                    r.Final ? p11::kPinLocked : SCARD_W_WRONG_CHV,
                    withStatus(r.Final ? r.Message
                                       : "Неверный PIN-код токена " + name + " в файле паролей"));
            }
            // Passes false, whereas the question path passes true for a token already logged in or
            // a PIN the user chose to remember.
            grant.TokenLogin = std::make_unique<TTokenLogin>(token, false);
            return grant;
        }
        case TAnswerKind::Cancelled:
            throw EKeyUseRefused(SCARD_W_CANCELLED_BY_USER, kCancelled);
        case TAnswerKind::Failed:
            throw EKeyUseRefused(
                (token.Flags & p11::kPinLockedFlag) ? p11::kPinLocked : SCARD_W_WRONG_CHV,
                withStatus("PIN-код токена " + name + " не принят: " + answer.FailMessage));
        case TAnswerKind::Accepted:
            break;
    }
    // The site is remembered only for signing, and only after an accepted answer.
    if (sign && answer.RememberSite) {
        std::lock_guard lock(FLock);
        FSites.insert(place);
    }
    grant.TokenLogin = std::make_unique<TTokenLogin>(token, loggedIn || answer.RememberSecret);
    return grant;
}

TKeyGrant TKeyGate::ApproveSign(const TKeyUse& use, ILogger& log) {
    // False when no container is linked, so a certificate without a key container is treated as
    // unprotected here.
    const bool locked = use.Key && softkey::IsKeyEncrypted(use.Key->Container, use.Key->KeySpec);
    const TPlace place{use.Origin, use.Key ? use.Key->Container : std::string()};
    TUnlockedKey unlocked;
    bool siteRemembered = false;
    {
        std::lock_guard lock(FLock);
        siteRemembered = FSites.count(place) != 0;
        // A snapshot taken under the lock; the dialog below runs unlocked, so one open question
        // does not block other requests.
        if (const auto it = FKeys.find(place); it != FKeys.end()) {
            unlocked = it->second;
        }
    }
    TKeyGrant grant;
    // The fast path needs both the remembered site and either an unprotected key or a cached
    // unlocked copy; a remembered site with an uncached protected key still asks for the password.
    if (siteRemembered && (!locked || unlocked)) {
        if (locked) {
            grant.Offer = TUnlockedKeyOffer(use.Key->Container, use.Key->KeySpec, unlocked);
        }
        return grant;
    }
    TUserQuestion question = QuestionAbout(use);
    question.Secret = locked && !unlocked ? TSecretKind::Password : TSecretKind::None;
    question.OfferRememberSite = true;
    question.OfferRememberSecret = question.Secret == TSecretKind::Password;
    if (question.Secret == TSecretKind::Password) {
        question.Verify = [&](const TSecret& password) {
            TVerifyResult result;
            try {
                // Each entered password is tried at once; a success stores the key in `unlocked`,
                // which is captured by reference. A wrong password lets the UI ask again, while
                // any other EOSError ends the question.
                unlocked = Unlock(*use.Key, password);
                result.Accepted = true;
            } catch (const EOSError& e) {
                result.Message = "Неверный пароль";
                if (e.ErrorCode() != static_cast<std::int32_t>(SCARD_W_WRONG_CHV)) {
                    result.Message = "Ключ контейнера не читается";
                    result.Final = true;
                }
            }
            return result;
        };
    }
    TUserAnswer answer = FUi.Ask(question);
    switch (answer.Kind) {
        case TAnswerKind::Unavailable:
            // The no-display path does not consult FKeys; it unlocks again from the password file.
            return Unattended(use, locked, log);
        case TAnswerKind::Cancelled:
            throw EKeyUseRefused(SCARD_W_CANCELLED_BY_USER, kCancelled);
        case TAnswerKind::Failed:
            throw EKeyUseRefused(SCARD_W_WRONG_CHV, "Пароль контейнера \"" + place.second +
                                                        "\" не принят: " + answer.FailMessage);
        case TAnswerKind::Accepted:
            break;
    }
    {
        std::lock_guard lock(FLock);
        if (answer.RememberSite) {
            FSites.insert(place);
        }
        // Cached only if unlocking actually produced a key; an unprotected key never enters FKeys.
        if (answer.RememberSecret && unlocked) {
            FKeys[place] = unlocked;
        }
    }
    if (locked) {
        grant.Offer = TUnlockedKeyOffer(use.Key->Container, use.Key->KeySpec, unlocked);
    }
    return grant;
}

TKeyGrant TKeyGate::ApproveCreate(const TKeyUse& use) {
    TUserQuestion question = QuestionAbout(use);
    question.Secret = TSecretKind::NewPassword;
    // A new key always gets a new password: there is nothing to remember.
    question.OfferRememberSite = false;
    TUserAnswer answer = FUi.Ask(question);
    switch (answer.Kind) {
        case TAnswerKind::Unavailable: {
            TKeyGrant grant;
            std::optional<TSecret> password;
            if (!FPasswordFile.empty()) {
                try {
                    // The "*" entry serves every new key; there is no per-container lookup at
                    // creation.
                    password = TSecretFile(FPasswordFile).Find("*");
                } catch (const Exception& e) {
                    throw EKeyUseRefused(SCARD_W_CARD_NOT_AUTHENTICATED, e.Message());
                }
            }
            // An empty file entry counts as none, because a new key must get a password.
            if (!password || password->Empty()) {
                throw EKeyUseRefused(SCARD_W_CARD_NOT_AUTHENTICATED,
                                     std::string("Ключ не создан: ") + kNoDisplay);
            }
            grant.NewPassword = std::move(*password);
            return grant;
        }
        case TAnswerKind::Cancelled:
        // A failed new-password dialog is reported as a cancel, not as a wrong password.
        case TAnswerKind::Failed:
            throw EKeyUseRefused(SCARD_W_CANCELLED_BY_USER, kCancelled);
        case TAnswerKind::Accepted:
            break;
    }
    TKeyGrant grant;
    grant.NewPassword = std::move(answer.Secret);
    return grant;
}

TKeyGrant TKeyGate::Unattended(const TKeyUse& use, bool locked, ILogger& log) {
    TKeyGrant grant;
    if (!use.Key) {
        return grant;  // no key to protect: the signing itself says that it has none
    }
    const std::string& container = use.Key->Container;
    if (!locked) {
        std::lock_guard lock(FLock);
        // insert(...).second is true only the first time a container is seen, which limits the
        // warning to one line per container.
        if (FWarned.insert(container).second) {
            log.WriteLine("Warning: the key of the container \"" + container +
                          "\" has no password; signing without asking the user (no display). "
                          "certstore protect encrypts it");
        }
        return grant;
    }
    std::optional<TSecret> password;
    if (!FPasswordFile.empty()) {
        try {
            // Looked up by container name, which is the same string that keys FSites and FKeys.
            password = TSecretFile(FPasswordFile).Find(container);
        } catch (const Exception& e) {
            throw EKeyUseRefused(SCARD_W_CARD_NOT_AUTHENTICATED, e.Message());
        }
    }
    if (!password) {
        throw EKeyUseRefused(
            SCARD_W_CARD_NOT_AUTHENTICATED,
            "Ключ контейнера \"" + container + "\" защищён паролем, а " + kNoDisplay);
    }
    try {
        grant.Offer = TUnlockedKeyOffer(container, use.Key->KeySpec, Unlock(*use.Key, *password));
    } catch (const EOSError& e) {
        // Only a wrong password is reworded as a password-file error; other unlock failures
        // propagate unchanged.
        if (e.ErrorCode() == static_cast<std::int32_t>(SCARD_W_WRONG_CHV)) {
            throw EKeyUseRefused(SCARD_W_WRONG_CHV, "Неверный пароль контейнера \"" + container +
                                                        "\" в файле паролей");
        }
        throw;
    }
    return grant;
}

}  // namespace velm

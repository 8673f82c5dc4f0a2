#include "quillhost/service/ServToken.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/Exception.h"
#include "quillhost/service/ServSecretFile.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/WCryptoProv.h"

namespace velm {

namespace {

constexpr std::int32_t kErrorCancelled = 1223;

std::string TokenText(const p11::TToken& token) {
    return "«" + token.Label + "»";
}

[[noreturn]] void Raise(std::uint32_t code, const std::string& text) {
    throw EOSError(static_cast<std::int32_t>(code), "\r\r" + text);
}

// DD.MM.YYYY of a date-time (days since 30 December 1899, UTC).
std::string DateText(TDateTime value) {
    const auto seconds = static_cast<std::time_t>(std::floor((value - 25569.0) * 86400.0));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[48];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year + 1900);
    return text;
}

std::string WithStatus(const std::string& text, const p11::TToken& token) {
    const std::string status = token.PinStatus();
    return status.empty() ? text : text + " (" + status + ")";
}

// The PIN checked against the token: a wrong one shows the count the token reports now.
TVerifyResult Check(p11::TToken& token, const TSecret& pin) {
    switch (p11::Login(token, pin.View())) {
        case p11::TLoginResult::Ok:
            return {true, {}, {}, false};
        case p11::TLoginResult::WrongPin:
            return {false, "Неверный PIN-код", token.PinStatus(), false};
        case p11::TLoginResult::Locked:
            break;
    }
    return {false, "PIN-код токена " + TokenText(token) + " заблокирован", token.PinStatus(), true};
}

// Logs the token in for one request: the question (with the PIN field) when someone can answer,
// else the password file; a remembered login asks nothing.
std::unique_ptr<TTokenLogin> Unlock(const TKeyQuestionEnv& env, p11::TToken token,
                                    TUserQuestion q) {
    if (p11::IsLoggedIn(token)) {
        return std::make_unique<TTokenLogin>(token, true);
    }
    if (token.Flags & p11::kPinLockedFlag) {
        Raise(p11::kPinLocked, "PIN-код токена " + TokenText(token) +
                                   " заблокирован; разблокируйте его средствами токена");
    }
    if (env.Ui != nullptr) {
        q.Origin = env.Origin;
        q.Secret = TSecretKind::Pin;
        q.SecretLabel = token.Label;
        q.SecretStatus = token.PinStatus();
        q.OfferRememberSecret = true;
        q.Verify = [&token](const TSecret& pin) { return Check(token, pin); };
        const TUserAnswer answer = env.Ui->Ask(q);
        switch (answer.Kind) {
            case TAnswerKind::Accepted:
                return std::make_unique<TTokenLogin>(token, answer.RememberSecret);
            case TAnswerKind::Cancelled:
                throw EOSError(
                    kErrorCancelled,
                    std::string(q.Action == TQuestionAction::Sign ? "\r\rПодпись отменена"
                                                                  : "\r\rСоздание ключа отменено") +
                        " пользователем: PIN-код токена " + TokenText(token) + " не введён");
            case TAnswerKind::Failed:
                Raise((token.Flags & p11::kPinLockedFlag) ? p11::kPinLocked : p11::kWrongPin,
                      WithStatus(answer.FailMessage.empty()
                                     ? "Неверный PIN-код токена " + TokenText(token)
                                     : answer.FailMessage,
                                 token));
            case TAnswerKind::Unavailable:
                break;
        }
    }
    // Nobody can answer: the password file for unattended use, by the token's label.
    std::optional<TSecret> pin;
    if (!env.PasswordFile.empty()) {
        pin = TSecretFile(env.PasswordFile).Find(token.Label);
    }
    if (!pin) {
        Raise(p11::kNotAuthenticated, "PIN-код токена " + TokenText(token) +
                                          " некому ввести: программа работает без экрана, а в "
                                          "файле паролей его нет");
    }
    const TVerifyResult r = Check(token, *pin);
    if (!r.Accepted) {
        Raise(
            r.Final ? p11::kPinLocked : p11::kWrongPin,
            WithStatus(r.Final ? r.Message
                               : "Неверный PIN-код токена " + TokenText(token) + " в файле паролей",
                       token));
    }
    return std::make_unique<TTokenLogin>(token, false);
}

}  // namespace

TTokenLogin::~TTokenLogin() {
    if (!FRemembered) {
        try {
            p11::Logout(FToken);
        } catch (...) {
            // A token pulled out has logged out by itself.
        }
    }
}

std::unique_ptr<TTokenLogin> UnlockTokenForSign(const TKeyQuestionEnv& env,
                                                ICertificateInfo& certificate,
                                                std::size_t documentCount) {
    if (p11::TokenProviders().empty()) {
        return nullptr;
    }
    const TBytes der = certificate.Bytes();
    const p11::Bytes bytes(der.begin(), der.end());
    auto found = p11::FindCertificate(bytes);
    if (!found) {
        // A certificate last seen on a token that is out now: ask for that token.
        const auto gone = p11::LastTokenOf(bytes);
        if (gone && !FindKeyContainerFor(der)) {
            Raise(p11::kNoSmartCard, "Вставьте токен " + TokenText(*gone) + " (" + gone->Serial +
                                         "): на нём закрытый ключ сертификата");
        }
        return nullptr;
    }
    TUserQuestion q;
    q.Action = TQuestionAction::Sign;
    q.DocumentCount = documentCount;
    q.Subject = certificate.SubjectName();
    q.Organisation = certificate.SubjectOrg();
    q.ValidUntil = DateText(certificate.ValidTo());
    return Unlock(env, found->Token, std::move(q));
}

std::unique_ptr<TTokenLogin> UnlockTokenForNewKey(const TKeyQuestionEnv& env,
                                                  const std::string& subject) {
    std::string name;
    std::uint32_t type = 0;
    if (!FindInstalledProvider({kCryptoProName, kInfotecsName}, name, type)) {
        return nullptr;
    }
    bool onToken = false;
    for (const auto& p : p11::TokenProviders()) {
        onToken = onToken || p.Name == name;
    }
    if (!onToken) {
        return nullptr;
    }
    const auto token = p11::TokenForNewKeys(name);
    if (!token) {
        Raise(p11::kNoSmartCard,
              "Вставьте токен: ключи провайдера «" + name + "» создаются на нём");
    }
    TUserQuestion q;
    q.Action = TQuestionAction::CreateKey;
    q.Subject = subject;
    return Unlock(env, *token, std::move(q));
}

}  // namespace velm

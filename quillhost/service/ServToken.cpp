/*
 * Finds the hardware token behind a certificate or behind a new key's provider, logs a typed PIN
 * in, and holds a login that is released when its holder is destroyed. Failures that need the
 * user's action raise EOSError with the smart-card code and a message naming the token or
 * provider.
 */
#include "quillhost/service/ServToken.h"

#include "platform/Exception.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/WCryptoProv.h"

namespace velm {

namespace {

[[noreturn]] void Raise(std::uint32_t code, const std::string& text) {
    throw EOSError(static_cast<std::int32_t>(code), "\r\r" + text);
}

}  // namespace

TTokenLogin::~TTokenLogin() {
    // A remembered login stays open; any error of the logout is swallowed, since a destructor must
    // not throw.
    if (!FRemembered) {
        try {
            p11::Logout(FToken);
        } catch (...) {
            // A token pulled out has logged out by itself.
        }
    }
}

std::optional<p11::TToken> TokenOfCertificate(const TBytes& der) {
    // Without any token provider, no token is searched at all.
    if (p11::TokenProviders().empty()) {
        return std::nullopt;
    }
    const p11::Bytes bytes(der.begin(), der.end());
    if (const auto found = p11::FindCertificate(bytes)) {
        return found->Token;
    }
    // A certificate last seen on a token that is out now: ask for that token.
    const auto gone = p11::LastTokenOf(bytes);
    // Raised only when no software container holds the key either; otherwise nullopt lets the
    // caller use that container.
    if (gone && !FindKeyContainerFor(der)) {
        Raise(p11::kNoSmartCard, "Вставьте токен «" + gone->Label + "» (" + gone->Serial +
                                     "): на нём закрытый ключ сертификата");
    }
    return std::nullopt;
}

std::optional<p11::TToken> TokenForNewKey(const std::vector<std::string>& providerNames) {
    std::string name;
    capi::DWORD type = 0;
    if (!FindInstalledProvider(providerNames, name, type)) {
        return std::nullopt;
    }
    for (const auto& p : p11::TokenProviders()) {
        if (p.Name == name) {
            if (auto token = p11::TokenForNewKeys(name)) {
                return token;
            }
            Raise(p11::kNoSmartCard,
                  "Вставьте токен: ключи провайдера «" + name + "» создаются на токене");
        }
    }
    return std::nullopt;
}

TVerifyResult CheckTokenPin(p11::TToken& token, const TSecret& pin) {
    switch (p11::Login(token, pin.View())) {
        case p11::TLoginResult::Ok:
            return {true, {}, {}, false};
        case p11::TLoginResult::WrongPin:
            return {false, "Неверный PIN-код", token.PinStatus(), false};
        case p11::TLoginResult::Locked:
            // Locked, and any value the switch does not list, reach the final return, which ends
            // the question for good.
            break;
    }
    return {false, "PIN-код токена «" + token.Label + "» заблокирован", token.PinStatus(), true};
}

}  // namespace velm

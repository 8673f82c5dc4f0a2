// Hardware tokens in the key gate (ServKeyGate.h): which token a request's key is on, the login
// that a request holds, and the check of a typed PIN against the token.
//
// A token must be logged in before the crypto adapter library signs with it (the library shares
// the module, and with it the login, with the program) and before a key pair is made on it. The
// gate asks for the PIN in its question ("PIN-код токена «label»", with the tries left that the
// token reports) or takes it from the password file by the token's label. A PIN the user asked to
// remember keeps the login (one open session of the token) until the program ends or "Забыть
// пароли и разрешения"; otherwise the token is logged out when the request ends.
//
// Threads: any server thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillhost/service/ServUi.h"
#include "quillhost/wcrypto/Pkcs11Tokens.h"
#include "quillhost/wcrypto/WCryptoUtils.h"

namespace velm {

// Holds a token's login for one request; logs it out when destroyed unless it is remembered.
class TTokenLogin {
  public:
    TTokenLogin(p11::TToken token, bool remembered)
        : FToken(std::move(token)), FRemembered(remembered) {}
    ~TTokenLogin();
    TTokenLogin(const TTokenLogin&) = delete;
    TTokenLogin& operator=(const TTokenLogin&) = delete;

  private:
    p11::TToken FToken;
    bool FRemembered;
};

// The present token that holds the certificate with its key; nullopt when none does (the key is
// then looked for in the software store). EOSError SCARD_E_NO_SMARTCARD naming the token when
// the certificate was last seen on a token that is out now and no software container holds it.
std::optional<p11::TToken> TokenOfCertificate(const TBytes& der);
// The token that a new key pair goes on, when the provider that makes it (the first installed of
// `providerNames`) is a token provider; nullopt for a software provider. EOSError
// SCARD_E_NO_SMARTCARD when that provider has no token present.
std::optional<p11::TToken> TokenForNewKey(const std::vector<std::string>& providerNames);
// C_Login with a typed PIN: accepted, or the message and the token's count now; Final when the
// PIN is locked.
TVerifyResult CheckTokenPin(p11::TToken& token, const TSecret& pin);

}  // namespace velm

// The PIN of a hardware token before a Sign request signs with a key on it.
//
// When the certificate of a request is on a present token (quillhost/wcrypto/Pkcs11Tokens.h),
// the token must be logged in before the crypto adapter library signs with it: the library
// shares the module, and with it the login, with the program. The PIN is asked in the key-use
// question ("PIN-код токена «label»", with the tries left that the token reports), or, without
// a display, taken from the password file by the token's label; a locked PIN is refused at once.
// A PIN the user asked to remember keeps the login (one open session of the token) until the
// program ends or "Забыть пароли и разрешения"; otherwise the token is logged out when the
// request ends.
//
// Threads: any server thread; questions are serialised by the UI.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "quillhost/crypto/NCryptoCert.h"
#include "quillhost/service/ServUi.h"
#include "quillhost/wcrypto/Pkcs11Tokens.h"

namespace velm {

// What a method needs to ask before a key is used.
struct TKeyQuestionEnv {
    IServiceUi* Ui = nullptr;  // null: nobody can be asked
    std::string Origin;        // of the request; empty for a local program
    std::string PasswordFile;  // empty: none
};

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

// Logs in the token that holds the key of `certificate` for a request that signs
// `documentCount` documents. Null when the certificate is on no present token (its key is then
// looked for in the software store). EOSError: ERROR_CANCELLED (1223) when the user cancels,
// SCARD_W_WRONG_CHV after the last wrong PIN, SCARD_W_CHV_BLOCKED for a locked PIN,
// SCARD_W_CARD_NOT_AUTHENTICATED when nobody can answer and the password file has no PIN.
std::unique_ptr<TTokenLogin> UnlockTokenForSign(const TKeyQuestionEnv& env,
                                                ICertificateInfo& certificate,
                                                std::size_t documentCount);

// Logs in the token that GenerateKeys puts the new key pair on, when the provider it uses (the
// first installed of the names key generation looks for) is a token provider: the question with
// the requested subject, or the password file. Null for a software provider. SCARD_E_NO_SMARTCARD
// when the provider has no token present; otherwise fails as UnlockTokenForSign.
std::unique_ptr<TTokenLogin> UnlockTokenForNewKey(const TKeyQuestionEnv& env,
                                                  const std::string& subject);

}  // namespace velm

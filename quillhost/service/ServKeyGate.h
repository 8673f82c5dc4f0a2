// The user's answer before a key is used: Sign and GenerateKeys/ReGenerateKeys go through
// `TKeyGate::Approve` before anything is signed, created or written.
//
// With the graphical program, one question window per request (IServiceUi::Ask) says who asks
// and what for, and takes the container password when the key is protected (a new password,
// twice, for a new key). What the user asks to remember is kept in memory only, per origin and
// container, until the program ends or `Forget` runs (the tray item "Забыть пароли и
// разрешения"): "don't ask again" for the site, and the unlocked key itself (so a remembered
// password costs no key derivation per signature). Nothing of it reaches a file or the log.
//
// A key on a hardware token is unlocked by its PIN (ServToken.h): the same question with the PIN
// field, the token's login kept when the PIN is to be remembered, the PIN of the password file
// (by the token's label) without a display; a locked PIN is refused without a question.
//
// Without a display nobody can answer: a protected key is unlocked only from the password file
// of unattended use (ServSecretFile.h), when the setting names one; else the request is refused.
// A key without a password still signs, with one warning line in the log per container; a new
// key is created only with a password from the file (its "*" line).
//
// Threads: any; one gate serves all requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/Exception.h"
#include "quillhost/crypto/NCryptoUnlockedKeys.h"
#include "quillhost/service/NLibLogger.h"
#include "quillhost/service/ServSecretFile.h"
#include "quillhost/service/ServToken.h"
#include "quillhost/service/ServUi.h"
#include "quillhost/wcrypto/CertStoreFolder.h"

namespace velm {

// A refusal of a key use: the CryptoAPI code of the error answer and its Russian message.
class EKeyUseRefused : public Exception {
  public:
    EKeyUseRefused(std::uint32_t code, const std::string& message)
        : Exception(message), FCode(code) {}
    std::uint32_t Code() const { return FCode; }
    const char* ClassName() const override { return "EKeyUseRefused"; }

  private:
    std::uint32_t FCode;
};

// What a request wants to do with a key.
struct TKeyUse {
    std::string Origin;  // empty: a local program
    TQuestionAction Action = TQuestionAction::Sign;
    std::size_t DocumentCount = 0;
    std::string Subject;       // certificate's common name, or the requested subject
    std::string Organisation;  // Sign only
    std::string ValidUntil;    // Sign only, DD.MM.YYYY
    // Sign: the container that holds the certificate's key, when one does.
    std::optional<TCertKeyLink> Key;
    // The hardware token that holds the certificate's key (Sign) or takes the new key pair
    // (CreateKey); the question then asks for its PIN instead of a password.
    std::optional<p11::TToken> Token;
};

// What the user's answer gives the request; hold it until the last signature is made.
struct TKeyGrant {
    // Sign with a protected key: the unlocked key, offered to the crypto adapter while it lives.
    TUnlockedKeyOffer Offer;
    // CreateKey: the password of the new container.
    TSecret NewPassword;
    // The token's login, kept for the request (and beyond when the PIN is remembered).
    std::unique_ptr<TTokenLogin> TokenLogin;
};

class TKeyGate {
  public:
    TKeyGate(IServiceUi& ui, std::string passwordFile)
        : FUi(ui), FPasswordFile(std::move(passwordFile)) {}

    // Asks (or finds the remembered answer) and returns what the request may use. Fails with
    // EKeyUseRefused: SCARD_W_CANCELLED_BY_USER when the user cancels, SCARD_W_WRONG_CHV after
    // too many wrong passwords or a wrong one in the password file,
    // SCARD_W_CARD_NOT_AUTHENTICATED when nobody can answer.
    TKeyGrant Approve(const TKeyUse& use, ILogger& log);
    // Forgets every remembered answer and unlocked key.
    void Forget();

  private:
    using TPlace = std::pair<std::string, std::string>;  // origin, container

    TKeyGrant ApproveSign(const TKeyUse& use, ILogger& log);
    TKeyGrant ApproveCreate(const TKeyUse& use);
    TKeyGrant Unattended(const TKeyUse& use, bool locked, ILogger& log);
    TKeyGrant ApproveToken(const TKeyUse& use);

    IServiceUi& FUi;
    const std::string FPasswordFile;
    std::mutex FLock;
    std::set<TPlace> FSites;               // guarded by FLock
    std::map<TPlace, TUnlockedKey> FKeys;  // guarded by FLock
    std::set<std::string> FWarned;         // guarded by FLock: unprotected containers logged
};

// A TDateTime (days since 1899-12-30) as DD.MM.YYYY.
std::string DateText(double dateTime);

}  // namespace velm

// Keys on hardware tokens through PKCS#11: the "pkcs11" provider backend.
//
// A provider section of providers.conf with `Backend=pkcs11` names a PKCS#11 library with
// `Module=<path>`, or no module, in which case every module registered with p11-kit is used
// (`p11-kit list-modules`). Each token present in a slot of such a module is a set of key
// containers of that provider; the container of a key is named
//
//   \\.\<token label> <token serial>\<CKA_ID in upper-case hexadecimal>
//
// which a CryptoAPI-style caller passes back as a container name. The token part alone
// ("\\.\<label> <serial>") names the token.
//
// Modules are loaded once (by full path) and initialised for the life of the process; they are
// never finalised, because the program and the crypto adapter library it loads (each with its own
// copy of this layer) share the module's state, its login among it. Slots and tokens are looked
// up anew in every call, so tokens inserted or pulled out are seen at the next request.
//
// GOST keys follow the TK-26 extensions: CKK_GOSTR3410 (2001 and 2012 with 256 bits, told apart
// by CKA_GOSTR3411_PARAMS) and CKK_GOSTR3410_512; the signature mechanisms CKM_GOSTR3410 and
// CKM_GOSTR3410_512 take the hash value as GOST R 34.11 returns it and give s || r, each
// big-endian, the value a CMS SignerInfo carries.
//
// Failures are EOSError with the CryptoAPI / smart-card codes below and a Russian text that
// names the token. PINs never appear in a message. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillhost/wcrypto/ProviderConfig.h"
#include "quillhost/wcrypto/Secret.h"

namespace velm::p11 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kNoSmartCard = 0x8010000C;       // SCARD_E_NO_SMARTCARD
inline constexpr std::uint32_t kWrongPin = 0x8010006B;          // SCARD_W_WRONG_CHV
inline constexpr std::uint32_t kPinLocked = 0x8010006C;         // SCARD_W_CHV_BLOCKED
inline constexpr std::uint32_t kNotAuthenticated = 0x8010006F;  // SCARD_W_CARD_NOT_AUTHENTICATED

// The PIN state flags of a token (CK_TOKEN_INFO).
inline constexpr unsigned long kPinCountLow = 0x00010000;    // CKF_USER_PIN_COUNT_LOW
inline constexpr unsigned long kPinFinalTry = 0x00020000;    // CKF_USER_PIN_FINAL_TRY
inline constexpr unsigned long kPinLockedFlag = 0x00040000;  // CKF_USER_PIN_LOCKED

struct TToken {
    std::string Provider;  // the provider section
    std::uint32_t ProviderType = 0;
    std::string Module;  // full path of the PKCS#11 library
    unsigned long Slot = 0;
    std::string Label, Serial;  // blanks at the end removed
    unsigned long Flags = 0;    // CK_TOKEN_INFO flags when listed
    // "\\.\<label> <serial>"
    std::string Name() const;
    // The Russian words for the PIN state of the flags ("осталась одна попытка", ...); empty
    // when nothing is to be said.
    std::string PinStatus() const;
};

struct TTokenCertificate {
    TToken Token;
    Bytes Der;
    Bytes Id;               // CKA_ID shared with the key pair
    std::string Container;  // the container name of the key
};

// One object of a token as `certstore tokens` shows it (public objects only before a login).
struct TTokenObject {
    std::string Class;  // "certificate", "public key", "private key", ...
    Bytes Id;
    std::string Label;
    std::string KeyType;  // "GOST R 34.10-2001/2012-256", "GOST R 34.10-2012-512", "EC", ...
    Bytes Value;          // the certificate's DER for certificates, else empty
};

// The providers of this backend in enumeration order.
std::vector<TProviderEntry> TokenProviders();
// The module paths of a provider: its `Module=`, else the modules registered with p11-kit.
std::vector<std::string> ModulesOf(const TProviderEntry& provider);

// The tokens present now, over every provider of this backend. Modules that cannot be loaded are
// skipped.
std::vector<TToken> ListTokens();
// The token that new key containers of a provider go to: its first present token.
std::optional<TToken> TokenForNewKeys(const std::string& providerName);
// The token of a name ("\\.\<label> <serial>"), present now; nullopt when absent.
std::optional<TToken> FindToken(std::string_view tokenName);

std::string ContainerName(const TToken& token, const Bytes& id);
// The token name and CKA_ID of a container name; nullopt when it is not of that form.
std::optional<std::pair<std::string, Bytes>> ParseContainerName(std::string_view container);

// The X.509 certificates of the present tokens that have a key pair with the same CKA_ID (a
// private key, or its public key while private objects are hidden before a login). No login.
std::vector<TTokenCertificate> ListCertificates();
// The token certificate with these DER bytes; nullopt when no present token has it with a key.
std::optional<TTokenCertificate> FindCertificate(const Bytes& der);
// The token on which this process last saw the certificate with its key, present or not; so that
// a request for a token pulled out can name the token to put back.
std::optional<TToken> LastTokenOf(const Bytes& der);

// ---- login -------------------------------------------------------------------------------------
// A login is kept by holding one session of the token open in this process; all sessions of the
// module in the process (the crypto adapter library's among them) share it.

enum class TLoginResult { Ok, WrongPin, Locked };
// True when the token is logged in for this process.
bool IsLoggedIn(const TToken& token);
// C_Login with the PIN. On a wrong PIN the token's flags after the try are put in `token.Flags`.
// Fails with kNoSmartCard when the token is gone.
TLoginResult Login(TToken& token, std::string_view pin);
// C_Logout and the kept session closed; nothing when not logged in.
void Logout(const TToken& token);
// Logout of every token this process logged in to.
void LogoutAll();

// ---- key operations ----------------------------------------------------------------------------

// Signs a hash value with the private key of CKA_ID `id` (CKM_GOSTR3410 or CKM_GOSTR3410_512 by
// the key's type). Needs the login: kNotAuthenticated without it.
Bytes SignHash(const TToken& token, const Bytes& id, const Bytes& hash);
// A GOST R 34.10-2001 key pair generated on the token (CKA_TOKEN, private key sensitive and not
// extractable) under CKA_ID `id` and CKA_LABEL `label`, with the parameter set of `paramSetOid`.
// Returns the public key info (DER). Needs the login.
Bytes GenerateKeyPair(const TToken& token, const Bytes& id, const std::string& label,
                      const std::string& paramSetOid);
// True when the token has an object with this CKA_ID (visible now).
bool HasObjects(const TToken& token, const Bytes& id);
// Destroys the objects with this CKA_ID (the private key needs the login).
void DestroyObjects(const TToken& token, const Bytes& id);
// The CKA_ID of the public key object whose key info is `spki`; empty when the token has none.
Bytes FindPublicKey(const TToken& token, const Bytes& spki);
// The SubjectPublicKeyInfo (DER) of the public key object of CKA_ID `id`; empty when none.
Bytes PublicKeyInfo(const TToken& token, const Bytes& id);
// Writes an X.509 certificate object onto the token with CKA_ID `id`.
void ImportCertificate(const TToken& token, const Bytes& der, const Bytes& id,
                       const std::string& label);
// Asked for the PIN of a token that writes objects only after its user's login.
using TAskPin = std::function<TSecret(const TToken&)>;
// Completes a key pair on a token with its certificate: finds the present token whose public key
// object has the certificate's key and writes the certificate there with that CKA_ID. Nullopt
// when no present token has the key; the token's certificate when it is there already. A token
// that refuses the write before the login is logged in to with the PIN `askPin` gives (and
// logged out again): kWrongPin or kPinLocked when the PIN is refused, kNotAuthenticated without
// `askPin`.
std::optional<TTokenCertificate> PutCertificateOnToken(const Bytes& der, const std::string& label,
                                                       const TAskPin& askPin = {});
// The objects of a token visible now.
std::vector<TTokenObject> ListObjects(const TToken& token);

}  // namespace velm::p11

/*
 * Reaches hardware tokens through PKCS#11 modules that are named in the provider configuration or
 * registered with p11-kit. Each module is loaded and initialised once per path and kept for the
 * process. Each operation opens its own TSession, which closes on scope exit, while a successful
 * Login keeps its session in gLogins so the token stays logged in for later sessions until Logout
 * or LogoutAll. ListCertificates finds certificates that share a CKA_ID with a key, remembers
 * their token in gSeen and names each key with ContainerName, which ParseContainerName reverses.
 * PKCS#11 failures become EOSError through TSession::Fail.
 */
#include "quillhost/wcrypto/Pkcs11Tokens.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Exception.h"
#include "quillhost/wcrypto/Der.h"

// The vendor values of the TK-26 extensions.
#define CK_VENDOR_TK26 0xD4321000UL
// CKK_GOSTR3410_512 picks kKey512 in GostSpki and, paired with CKM_GOSTR3410_512, the signing
// mechanism in SignHash.
#define CKK_GOSTR3410_512 (CK_VENDOR_TK26 | 0x003UL)
#define CKM_GOSTR3410_512 (CK_VENDOR_TK26 | 0x006UL)

namespace velm::p11 {

namespace {

// GostSpki puts one of the first three OIDs into a SubjectPublicKeyInfo; kDigest256 decides
// between the first two, and kDigest94Params is the digest parameter set given to every generated
// key.
constexpr char kKey2001[] = "1.2.643.2.2.19";
constexpr char kKey256[] = "1.2.643.7.1.1.1.1";
constexpr char kKey512[] = "1.2.643.7.1.1.1.2";
constexpr char kDigest94Params[] = "1.2.643.2.2.30.1";
constexpr char kDigest256[] = "1.2.643.7.1.1.2.2";
// Every wait on a module is its own call; a list of objects is read in pieces of this many.
constexpr CK_ULONG kFindBatch = 64;
// Objects read from one token at most, so that a token with a flood of objects cannot hold a
// request for long.
constexpr std::size_t kMaxObjects = 4096;

[[noreturn]] void Raise(std::uint32_t code, const std::string& text) {
    throw EOSError(static_cast<std::int32_t>(code), "\r\r" + text);
}

std::string Trimmed(const CK_UTF8CHAR* field, std::size_t size) {
    std::string s(reinterpret_cast<const char*>(field), size);
    // Token info fields are fixed width and padded; trailing spaces and NULs are cut, with the
    // length 2 letting the NUL count as a character, so "Rt  " gives "Rt" and an all-blank field
    // gives "".
    const auto end = s.find_last_not_of(" \0", std::string::npos, 2);
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Two upper-case digits per byte, {0x0A, 0xFF} giving "0AFF"; ContainerName builds names with this
// form.
std::string HexUpper(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const auto c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string RvText(CK_RV rv) {
    char text[32];
    // Eight hex digits with a prefix, so 0xA0 prints as "0x000000A0".
    std::snprintf(text, sizeof text, "0x%08lX", rv);
    return text;
}

// ---- modules -----------------------------------------------------------------------------------

struct TModule {
    void* handle = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
};

std::mutex gModulesMutex;
std::map<std::string, TModule> gModules;  // guarded by gModulesMutex; kept for the process

// The loaded and initialised module of a path; null when it cannot be loaded.
CK_FUNCTION_LIST* ModuleFunctions(const std::string& path) {
    // The lock is held across dlopen and C_Initialize, so two threads never initialise one path
    // twice; a load that fails is not stored and is tried again on the next call.
    std::lock_guard lock(gModulesMutex);
    if (const auto it = gModules.find(path); it != gModules.end()) {
        return it->second.f;
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return nullptr;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    // A missing entry point, a failing C_GetFunctionList or a table without C_Initialize closes
    // the handle and gives null, like every other failure here.
    if (get == nullptr || get(&f) != CKR_OK || f == nullptr || f->C_Initialize == nullptr) {
        ::dlclose(handle);
        return nullptr;
    }
    CK_C_INITIALIZE_ARGS args{};
    // CKF_OS_LOCKING_OK tells the module that it may be called from several threads and may use
    // the operating system's own locking.
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = f->C_Initialize(&args);
    // Another copy of this layer in the process (the crypto adapter library) may have
    // initialised the same module first; its state is shared.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        ::dlclose(handle);
        return nullptr;
    }
    // Once stored, the module is never unloaded or finalised; the handle stays open for the
    // process.
    gModules.emplace(path, TModule{handle, f});
    return f;
}

CK_FUNCTION_LIST* Functions(const TToken& token) {
    // Unlike TokensOfModule, which skips a module that fails to load, operations on a known token
    // raise the provider-DLL error naming the module path.
    CK_FUNCTION_LIST* f = ModuleFunctions(token.Module);
    if (f == nullptr) {
        Raise(static_cast<std::uint32_t>(0x8009001E),  // NTE_PROV_DLL_NOT_FOUND
              "Не удалось загрузить модуль PKCS#11 \"" + token.Module + "\"");
    }
    return f;
}

// The modules registered with p11-kit, by file name.
std::vector<std::string> RegisteredModules() {
    // Only file names are taken: the module list is released at once, each path is loaded again
    // through ModuleFunctions when used, and each name p11-kit returns is freed by the caller; a
    // failed p11-kit load yields no modules.
    std::vector<std::string> paths;
    CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
    if (modules == nullptr) {
        return paths;
    }
    for (CK_FUNCTION_LIST** m = modules; *m != nullptr; ++m) {
        if (char* file = p11_kit_module_get_filename(*m)) {
            paths.emplace_back(file);
            std::free(file);
        }
    }
    p11_kit_modules_release(modules);
    return paths;
}

// ---- sessions ----------------------------------------------------------------------------------

class TSession {
  public:
    // A failed C_OpenSession throws from the constructor, so the destructor does not run and no
    // close is attempted on the unset handle; readWrite adds CKF_RW_SESSION, needed to create or
    // destroy token objects.
    TSession(const TToken& token, bool readWrite) : f_(Functions(token)) {
        const CK_RV rv =
            f_->C_OpenSession(token.Slot, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0),
                              nullptr, nullptr, &h_);
        if (rv != CKR_OK) {
            Fail(token, rv, "C_OpenSession");
        }
    }
    ~TSession() { f_->C_CloseSession(h_); }
    // The destructor closes the handle, so a copy would close it a second time.
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;
    CK_FUNCTION_LIST* F() const { return f_; }
    CK_SESSION_HANDLE H() const { return h_; }

    // Maps a return value to the code callers check: removal, a closed or invalid session and a
    // bad slot all raise kNoSmartCard with the same message, so a token pulled out mid-operation
    // reports like one never inserted; other values carry the call name and RvText in the message.
    [[noreturn]] static void Fail(const TToken& token, CK_RV rv, const char* call) {
        const std::string name = "«" + token.Label + "» (" + token.Serial + ")";
        switch (rv) {
            case CKR_TOKEN_NOT_PRESENT:
            case CKR_DEVICE_REMOVED:
            case CKR_SESSION_HANDLE_INVALID:
            case CKR_SESSION_CLOSED:
            case CKR_SLOT_ID_INVALID:
                Raise(kNoSmartCard, "Токен " + name + " не вставлен");
            case CKR_USER_NOT_LOGGED_IN:
                Raise(kNotAuthenticated, "Не введён PIN-код токена " + name);
            case CKR_PIN_INCORRECT:
                Raise(kWrongPin, "Неверный PIN-код токена " + name);
            case CKR_PIN_LOCKED:
                Raise(kPinLocked, "PIN-код токена " + name + " заблокирован");
            default:
                Raise(0x80090020,
                      std::string("Ошибка токена ") + name + ": " + call + " вернул " + RvText(rv));
        }
    }

    // Runs the init, repeated C_FindObjects and final steps. The cap is checked before a batch is
    // added, so up to kFindBatch - 1 handles past kMaxObjects can come back. C_FindObjectsFinal
    // runs even after an error, so the session can start another search, and only then is the
    // error raised.
    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> tmpl, const TToken& token) const {
        std::vector<CK_OBJECT_HANDLE> found;
        CK_RV rv = f_->C_FindObjectsInit(h_, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
        if (rv != CKR_OK) {
            Fail(token, rv, "C_FindObjectsInit");
        }
        CK_OBJECT_HANDLE batch[kFindBatch];
        for (;;) {
            CK_ULONG n = 0;
            rv = f_->C_FindObjects(h_, batch, kFindBatch, &n);
            if (rv != CKR_OK || n == 0 || found.size() >= kMaxObjects) {
                break;
            }
            found.insert(found.end(), batch, batch + n);
        }
        f_->C_FindObjectsFinal(h_);
        if (rv != CKR_OK) {
            Fail(token, rv, "C_FindObjects");
        }
        return found;
    }

    // One attribute's bytes; nullopt when the object has none (or keeps it secret).
    std::optional<Bytes> Attr(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) const {
        // Two calls are made: the first, with no buffer, reports the length, and values that are
        // unavailable or larger than 1 MiB (1u << 20) are refused; the second fills a buffer of
        // that size, which is trimmed to the length returned.
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f_->C_GetAttributeValue(h_, obj, &a, 1) != CKR_OK ||
            a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > (1u << 20)) {
            return std::nullopt;
        }
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        if (f_->C_GetAttributeValue(h_, obj, &a, 1) != CKR_OK) {
            return std::nullopt;
        }
        value.resize(a.ulValueLen);
        return value;
    }
    std::optional<CK_ULONG> Ulong(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) const {
        const auto v = Attr(obj, type);
        // A CK_ULONG attribute comes back in the machine's own byte order, so a value of exactly
        // that size is copied into place; any other size counts as absent.
        if (!v || v->size() != sizeof(CK_ULONG)) {
            return std::nullopt;
        }
        CK_ULONG out = 0;
        std::memcpy(&out, v->data(), sizeof out);
        return out;
    }

  private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE h_ = 0;
};

// Template entries point at the caller's data without copying, so each value must outlive the
// PKCS#11 call; the const_cast only fits the non-const pValue field.
CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t size) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(size)};
}

// Namespace-scope constants, so templates may point at them for any length of time.
const CK_OBJECT_CLASS kCertClass = CKO_CERTIFICATE, kPrivClass = CKO_PRIVATE_KEY,
                      kPubClass = CKO_PUBLIC_KEY;
const CK_CERTIFICATE_TYPE kX509 = CKC_X_509;
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

std::vector<TToken> TokensOfModule(const TProviderEntry& provider, const std::string& path) {
    std::vector<TToken> tokens;
    CK_FUNCTION_LIST* f = ModuleFunctions(path);
    if (f == nullptr) {
        return tokens;
    }
    CK_ULONG count = 0;
    // CK_TRUE lists only slots with a token present; this first call only counts, and a module
    // error or zero slots gives no tokens rather than an error.
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) {
        return tokens;
    }
    std::vector<CK_SLOT_ID> slots(count);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) {
        return tokens;
    }
    // The count may shrink between the two calls if a token is removed, so the list is cut to the
    // second count.
    slots.resize(std::min<std::size_t>(count, slots.size()));
    for (const CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK) {
            continue;  // pulled out in between
        }
        TToken t;
        t.Provider = provider.Name;
        t.ProviderType = provider.Type;
        t.Module = path;
        t.Slot = slot;
        // CK_TOKEN_INFO text fields are blank-padded and not NUL-terminated, hence Trimmed with
        // each field's full size.
        t.Label = Trimmed(info.label, sizeof info.label);
        t.Serial = Trimmed(info.serialNumber, sizeof info.serialNumber);
        t.Flags = info.flags;
        tokens.push_back(std::move(t));
    }
    return tokens;
}

// The token again, by name, with its flags of now.
TToken Refresh(const TToken& token) {
    // Finds the token again through ListTokens by label and serial, so its flags are current; the
    // module path is not compared, and a token no longer listed raises kNoSmartCard.
    if (auto now = FindToken(token.Name())) {
        return *now;
    }
    Raise(kNoSmartCard, "Токен «" + token.Label + "» (" + token.Serial + ") не вставлен");
}

// The token each certificate was last seen on, by the certificate's DER.
std::mutex gSeenMutex;
std::map<Bytes, TToken> gSeen;  // guarded by gSeenMutex
// Certificates remembered at most; older entries are dropped first when full.
constexpr std::size_t kMaxSeen = 256;

void RememberSeen(const TTokenCertificate& c) {
    std::lock_guard lock(gSeenMutex);
    // When the map is full and the DER is new, the first map entry is dropped, which is the
    // smallest DER in byte order; updating a known DER never drops anything, so the map holds at
    // most kMaxSeen entries.
    if (gSeen.size() >= kMaxSeen && gSeen.count(c.Der) == 0) {
        gSeen.erase(gSeen.begin());
    }
    gSeen[c.Der] = c.Token;
}

// ---- kept logins -------------------------------------------------------------------------------

struct TKeptLogin {
    // Holding the session holds the PKCS#11 login, which belongs to the application's sessions on
    // that token and ends when the last of them closes.
    std::unique_ptr<TSession> session;
};
std::mutex gLoginsMutex;
std::map<std::string, TKeptLogin> gLogins;  // guarded by gLoginsMutex; by module + token name

std::string LoginKey(const TToken& token) {
    // The module path is part of the key, so one label and serial reached through two modules
    // keeps two separate logins; the newline separates path from name.
    return token.Module + "\n" + token.Name();
}

bool SessionLoggedIn(const TSession& s) {
    CK_SESSION_INFO info{};
    // Only the user-function states count, so a failed info call or a session back in a public
    // state after removal or a logout elsewhere reads as not logged in.
    return s.F()->C_GetSessionInfo(s.H(), &info) == CKR_OK &&
           (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
}

Bytes OidDer(const char* text) {
    return der::EncodeOid(text);
}

// The SubjectPublicKeyInfo of a GOST public key object.
Bytes GostSpki(const TSession& s, CK_OBJECT_HANDLE pub) {
    const auto type = s.Ulong(pub, CKA_KEY_TYPE);
    const auto value = s.Attr(pub, CKA_VALUE);
    const auto params = s.Attr(pub, CKA_GOSTR3410_PARAMS);
    const auto digest = s.Attr(pub, CKA_GOSTR3411_PARAMS);
    // A missing key type, value or parameters, or a non-GOST key type, gives an empty result,
    // which callers treat as no readable key.
    if (!type || !value || !params || (*type != CKK_GOSTR3410 && *type != CKK_GOSTR3410_512)) {
        return {};
    }
    // The 512 key type picks kKey512; otherwise a digest parameter equal to kDigest256's DER picks
    // kKey256, and anything else, a missing digest included, picks kKey2001.
    const bool is256 = digest && *digest == OidDer(kDigest256);
    const char* keyOid = *type == CKK_GOSTR3410_512 ? kKey512 : is256 ? kKey256 : kKey2001;
    // The params attribute already holds a DER OID, so it is copied as is, with the digest OID
    // appended after it inside one SEQUENCE.
    Bytes algParams = *params;
    if (digest) {
        der::Append(algParams, *digest);
    }
    Bytes alg = OidDer(keyOid);
    der::Append(alg, der::Encode(der::tag::kSequence, algParams));
    // The BIT STRING starts with 0 for no unused bits and wraps the key in an OCTET STRING: a
    // 64-byte value gives 04 40 … and then 03 43 00 04 40 …, where 0x43 is 1 + 2 + 64.
    Bytes bits{0};
    der::Append(bits, der::Encode(der::tag::kOctetString, *value));
    Bytes spki = der::Encode(der::tag::kSequence, alg);
    der::Append(spki, der::Encode(der::tag::kBitString, bits));
    return der::Encode(der::tag::kSequence, spki);
}

// The parts of a certificate that its PKCS#11 object carries beside the value (DER each).
struct TCertFields {
    Bytes serial, issuer, subject, spki;
};

TCertFields CertFields(const Bytes& der) {
    try {
        TCertFields f;
        // Walks Certificate, then TBSCertificate: an optional [0] version, then serial, signature
        // algorithm, issuer, validity, subject and SubjectPublicKeyInfo, keeping each whole
        // element with its tag and length; nothing after the key info is read, and ReadSingle
        // rejects bytes after the certificate.
        der::Reader cert(der::ReadSingle(der, der::tag::kSequence).content);
        der::Reader tbs(cert.Expect(der::tag::kSequence).content);
        if (tbs.NextIs(0xA0)) {
            tbs.Read();
        }
        const auto whole = [](const der::Tlv& t) { return Bytes(t.whole.begin(), t.whole.end()); };
        f.serial = whole(tbs.Expect(der::tag::kInteger));
        tbs.Expect(der::tag::kSequence);  // signature algorithm
        f.issuer = whole(tbs.Expect(der::tag::kSequence));
        tbs.Expect(der::tag::kSequence);  // validity
        f.subject = whole(tbs.Expect(der::tag::kSequence));
        f.spki = whole(tbs.Expect(der::tag::kSequence));
        return f;
    } catch (const der::CApiError& e) {
        // DER errors become EOSError with the same code and a message saying the data is not an
        // X.509 certificate.
        Raise(e.code, "Данные не являются сертификатом X.509");
    }
}

}  // namespace

std::string TToken::Name() const {
    // Label "Rt" and serial "0A1B" give "\\.\Rt 0A1B"; FindToken and Refresh compare these whole
    // names.
    return "\\\\.\\" + Label + " " + Serial;
}

std::string TToken::PinStatus() const {
    // Flags are checked from the most severe down, so a locked PIN wins even when a low-count flag
    // is also set.
    if (Flags & kPinLockedFlag) {
        return "PIN-код заблокирован";
    }
    if (Flags & kPinFinalTry) {
        return "осталась последняя попытка";
    }
    if (Flags & kPinCountLow) {
        return "осталось мало попыток";
    }
    return {};
}

std::vector<TProviderEntry> TokenProviders() {
    std::vector<TProviderEntry> list;
    for (auto& p : ReadProviderConfig(ProviderConfigFiles())) {
        // Only entries whose Backend is "pkcs11" are token providers.
        if (p.Backend == "pkcs11") {
            list.push_back(std::move(p));
        }
    }
    return list;
}

std::vector<std::string> ModulesOf(const TProviderEntry& provider) {
    // A provider that names a module uses only that module; one that does not uses every module
    // p11-kit has registered.
    if (!provider.Module.empty()) {
        return {provider.Module};
    }
    return RegisteredModules();
}

std::vector<TToken> ListTokens() {
    std::vector<TToken> tokens;
    // Tokens come in provider order, then module, then slot; a module reachable through two
    // providers lists its tokens twice, each copy with its own provider name.
    for (const auto& provider : TokenProviders()) {
        for (const auto& path : ModulesOf(provider)) {
            for (auto& t : TokensOfModule(provider, path)) {
                tokens.push_back(std::move(t));
            }
        }
    }
    return tokens;
}

std::optional<TToken> TokenForNewKeys(const std::string& providerName) {
    // The first listed token of the provider is taken, so with two inserted the choice follows
    // module and slot order.
    for (auto& t : ListTokens()) {
        if (t.Provider == providerName) {
            return t;
        }
    }
    return std::nullopt;
}

std::optional<TToken> FindToken(std::string_view tokenName) {
    // Each call lists every token again, so an insertion or removal is seen at once.
    for (auto& t : ListTokens()) {
        if (t.Name() == tokenName) {
            return t;
        }
    }
    return std::nullopt;
}

std::string ContainerName(const TToken& token, const Bytes& id) {
    return token.Name() + "\\" + HexUpper(id);
}

std::optional<std::pair<std::string, Bytes>> ParseContainerName(std::string_view container) {
    // The name must start with the four-character "\\.\" prefix and have a later backslash; only
    // the last backslash splits, so "\\.\Rt 0A1B\0102" gives ("\\.\Rt 0A1B", {0x01, 0x02}).
    if (!container.starts_with("\\\\.\\")) {
        return std::nullopt;
    }
    const auto slash = container.rfind('\\');
    // A last backslash inside the prefix leaves no token name.
    if (slash < 4) {
        return std::nullopt;
    }
    const std::string_view hex = container.substr(slash + 1);
    // An odd count or a non-hex digit gives nullopt; a name that ends in the backslash gives an
    // empty id.
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes id;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto digit = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : -1;
        };
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        id.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return std::make_pair(std::string(container.substr(0, slash)), std::move(id));
}

std::vector<TTokenCertificate> ListCertificates() {
    std::vector<TTokenCertificate> list;
    for (const auto& token : ListTokens()) {
        try {
            // A read-only session is enough, and each certificate needs a value and a non-empty
            // CKA_ID.
            TSession s(token, false);
            const auto certs = s.Find({Attribute(CKA_CLASS, &kCertClass, sizeof kCertClass),
                                       Attribute(CKA_CERTIFICATE_TYPE, &kX509, sizeof kX509)},
                                      token);
            for (const auto obj : certs) {
                const auto value = s.Attr(obj, CKA_VALUE);
                const auto id = s.Attr(obj, CKA_ID);
                if (!value || !id || id->empty()) {
                    continue;
                }
                bool hasKey = false;
                // A certificate is listed only when a private or public key shares its CKA_ID; the
                // public key matters because private keys stay hidden until login, and the second
                // search is skipped once the first finds one.
                for (const CK_OBJECT_CLASS* cls : {&kPrivClass, &kPubClass}) {
                    hasKey = hasKey || !s.Find({Attribute(CKA_CLASS, cls, sizeof *cls),
                                                Attribute(CKA_ID, id->data(), id->size())},
                                               token)
                                            .empty();
                }
                if (hasKey) {
                    list.push_back(
                        TTokenCertificate{token, *value, *id, ContainerName(token, *id)});
                    RememberSeen(list.back());
                }
            }
        } catch (const EOSError&) {
            // A token pulled out while it was read lists nothing.
        }
    }
    return list;
}

std::optional<TTokenCertificate> FindCertificate(const Bytes& der) {
    for (auto& c : ListCertificates()) {
        // Compares exact DER bytes against a fresh listing of every token.
        if (c.Der == der) {
            return std::move(c);
        }
    }
    return std::nullopt;
}

std::optional<TToken> LastTokenOf(const Bytes& der) {
    // Answers from memory only: a token is known here only after ListCertificates saw the
    // certificate on it in this process, and the token may have been removed since.
    std::lock_guard lock(gSeenMutex);
    const auto it = gSeen.find(der);
    return it == gSeen.end() ? std::nullopt : std::optional<TToken>(it->second);
}

bool IsLoggedIn(const TToken& token) {
    std::lock_guard lock(gLoginsMutex);
    const auto it = gLogins.find(LoginKey(token));
    if (it == gLogins.end()) {
        return false;
    }
    if (SessionLoggedIn(*it->second.session)) {
        return true;
    }
    gLogins.erase(it);  // the token was pulled out or logged out elsewhere
    return false;
}

TLoginResult Login(TToken& token, std::string_view pin) {
    auto session = std::make_unique<TSession>(token, false);
    // C_Login takes a non-const pointer, so the PIN is copied, and OPENSSL_cleanse wipes the copy
    // right after the call, whatever its result.
    std::string copy(pin);
    const CK_RV rv =
        session->F()->C_Login(session->H(), CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(copy.data()),
                              static_cast<CK_ULONG>(copy.size()));
    OPENSSL_cleanse(copy.data(), copy.size());
    // A rejected PIN re-reads the token's flags so the caller sees the lowered retry state, and
    // gives Locked if that attempt locked it; Refresh raises instead when the token is gone.
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_INVALID) {
        token.Flags = Refresh(token).Flags;
        return (token.Flags & kPinLockedFlag) ? TLoginResult::Locked : TLoginResult::WrongPin;
    }
    if (rv == CKR_PIN_LOCKED) {
        token.Flags = Refresh(token).Flags;
        return TLoginResult::Locked;
    }
    // CKR_USER_ALREADY_LOGGED_IN counts as success, so the session is kept either way.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        TSession::Fail(token, rv, "C_Login");
    }
    std::lock_guard lock(gLoginsMutex);
    // Replacing an earlier entry closes its session, while the new one stays open, so the token's
    // login carries on.
    gLogins[LoginKey(token)] = TKeptLogin{std::move(session)};
    return TLoginResult::Ok;
}

void Logout(const TToken& token) {
    // The session is taken out under the lock, and C_Logout runs after the lock is released; the
    // session closes when the function returns.
    std::unique_ptr<TSession> session;
    {
        std::lock_guard lock(gLoginsMutex);
        const auto it = gLogins.find(LoginKey(token));
        if (it == gLogins.end()) {
            return;
        }
        session = std::move(it->second.session);
        gLogins.erase(it);
    }
    session->F()->C_Logout(session->H());
}

void LogoutAll() {
    std::map<std::string, TKeptLogin> all;
    {
        std::lock_guard lock(gLoginsMutex);
        // The swap empties gLogins in one step under the lock; each session is then logged out and
        // closed as the local map goes away.
        all.swap(gLogins);
    }
    for (auto& [key, kept] : all) {
        kept.session->F()->C_Logout(kept.session->H());
    }
}

Bytes SignHash(const TToken& token, const Bytes& id, const Bytes& hash) {
    // A fresh session is used; private keys are visible to it only while a kept Login session
    // holds the token's login.
    TSession s(token, false);
    const auto keys = s.Find({Attribute(CKA_CLASS, &kPrivClass, sizeof kPrivClass),
                              Attribute(CKA_ID, id.data(), id.size())},
                             token);
    if (keys.empty()) {
        // Private keys are hidden before the login.
        if (!SessionLoggedIn(s)) {
            TSession::Fail(token, CKR_USER_NOT_LOGGED_IN, "C_FindObjects");
        }
        Raise(0x8009000D,  // NTE_NO_KEY
              "На токене «" + token.Label + "» нет закрытого ключа " + HexUpper(id));
    }
    const auto type = s.Ulong(keys.front(), CKA_KEY_TYPE);
    // The key's type picks the 512 mechanism; a missing type falls back to CKM_GOSTR3410.
    CK_MECHANISM mech{type && *type == CKK_GOSTR3410_512 ? CKM_GOSTR3410_512 : CKM_GOSTR3410,
                      nullptr, 0};
    CK_RV rv = s.F()->C_SignInit(s.H(), &mech, keys.front());
    if (rv != CKR_OK) {
        TSession::Fail(token, rv, "C_SignInit");
    }
    // A 128-byte buffer is offered and cut to the length the module reports; the hash is passed to
    // C_Sign as given.
    Bytes sig(128);
    CK_ULONG len = static_cast<CK_ULONG>(sig.size());
    rv = s.F()->C_Sign(s.H(), const_cast<CK_BYTE*>(hash.data()), static_cast<CK_ULONG>(hash.size()),
                       sig.data(), &len);
    if (rv != CKR_OK) {
        TSession::Fail(token, rv, "C_Sign");
    }
    sig.resize(len);
    return sig;
}

Bytes GenerateKeyPair(const TToken& token, const Bytes& id, const std::string& label,
                      const std::string& paramSetOid) {
    // A read-write session is needed to create token objects; both keys get the same id and label,
    // which is how ListCertificates and SignHash later find the pair.
    TSession s(token, true);
    // Bad OID text makes EncodeOid throw der::CApiError, which is not turned into EOSError here;
    // nothing has been created by then.
    const Bytes params = OidDer(paramSetOid.c_str());
    const Bytes digest = OidDer(kDigest94Params);
    const CK_KEY_TYPE keyType = CKK_GOSTR3410;
    // The public key is stored on the token, readable without a login and usable for verifying,
    // with kDigest94Params as its digest parameters.
    std::vector<CK_ATTRIBUTE> pub = {Attribute(CKA_CLASS, &kPubClass, sizeof kPubClass),
                                     Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType),
                                     Attribute(CKA_TOKEN, &kTrue, sizeof kTrue),
                                     Attribute(CKA_PRIVATE, &kFalse, sizeof kFalse),
                                     Attribute(CKA_VERIFY, &kTrue, sizeof kTrue),
                                     Attribute(CKA_ID, id.data(), id.size()),
                                     Attribute(CKA_LABEL, label.data(), label.size()),
                                     Attribute(CKA_GOSTR3410_PARAMS, params.data(), params.size()),
                                     Attribute(CKA_GOSTR3411_PARAMS, digest.data(), digest.size())};
    // The private key is stored on the token as private, sensitive and non-extractable, and can
    // only sign.
    std::vector<CK_ATTRIBUTE> priv = {Attribute(CKA_CLASS, &kPrivClass, sizeof kPrivClass),
                                      Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType),
                                      Attribute(CKA_TOKEN, &kTrue, sizeof kTrue),
                                      Attribute(CKA_PRIVATE, &kTrue, sizeof kTrue),
                                      Attribute(CKA_SENSITIVE, &kTrue, sizeof kTrue),
                                      Attribute(CKA_EXTRACTABLE, &kFalse, sizeof kFalse),
                                      Attribute(CKA_SIGN, &kTrue, sizeof kTrue),
                                      Attribute(CKA_ID, id.data(), id.size()),
                                      Attribute(CKA_LABEL, label.data(), label.size())};
    // The key type and mechanism are fixed; only paramSetOid varies between generated keys.
    CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    const CK_RV rv =
        s.F()->C_GenerateKeyPair(s.H(), &mech, pub.data(), static_cast<CK_ULONG>(pub.size()),
                                 priv.data(), static_cast<CK_ULONG>(priv.size()), &hPub, &hPriv);
    if (rv != CKR_OK) {
        TSession::Fail(token, rv, "C_GenerateKeyPair");
    }
    const Bytes spki = GostSpki(s, hPub);
    // A pair whose public key cannot be read back is destroyed, private key first, so nothing is
    // left under this id; the destroy results are not checked.
    if (spki.empty()) {
        s.F()->C_DestroyObject(s.H(), hPriv);
        s.F()->C_DestroyObject(s.H(), hPub);
        Raise(0x80090020, "Токен «" + token.Label + "» создал ключ, который не удалось прочитать");
    }
    return spki;
}

bool HasObjects(const TToken& token, const Bytes& id) {
    TSession s(token, false);
    // Any object of any class with this CKA_ID counts.
    return !s.Find({Attribute(CKA_ID, id.data(), id.size())}, token).empty();
}

void DestroyObjects(const TToken& token, const Bytes& id) {
    TSession s(token, true);
    // Every object with the id is destroyed, certificates and keys alike; single failures are
    // ignored, and kMaxObjects bounds one call.
    for (const auto obj : s.Find({Attribute(CKA_ID, id.data(), id.size())}, token)) {
        s.F()->C_DestroyObject(s.H(), obj);
    }
}

Bytes FindPublicKey(const TToken& token, const Bytes& spki) {
    TSession s(token, false);
    // Each public key's SubjectPublicKeyInfo is rebuilt and compared; the first match's CKA_ID is
    // returned, so an empty result means no match or a match without an id.
    for (const auto obj : s.Find({Attribute(CKA_CLASS, &kPubClass, sizeof kPubClass)}, token)) {
        if (GostSpki(s, obj) == spki) {
            return s.Attr(obj, CKA_ID).value_or(Bytes());
        }
    }
    return {};
}

Bytes PublicKeyInfo(const TToken& token, const Bytes& id) {
    TSession s(token, false);
    const auto pubs = s.Find({Attribute(CKA_CLASS, &kPubClass, sizeof kPubClass),
                              Attribute(CKA_ID, id.data(), id.size())},
                             token);
    // The first public key with this id decides; none, or one GostSpki cannot read, gives an empty
    // result.
    return pubs.empty() ? Bytes() : GostSpki(s, pubs.front());
}

void ImportCertificate(const TToken& token, const Bytes& der, const Bytes& id,
                       const std::string& label) {
    TSession s(token, true);
    // The subject is required of an X.509 certificate object; issuer and serial are given too.
    const TCertFields f = CertFields(der);
    // The template points into f, der, id and label, which all live until C_CreateObject returns;
    // the certificate becomes a public token object under the key's CKA_ID, so ListCertificates
    // pairs them.
    std::vector<CK_ATTRIBUTE> tmpl = {
        Attribute(CKA_CLASS, &kCertClass, sizeof kCertClass),
        Attribute(CKA_SUBJECT, f.subject.data(), f.subject.size()),
        Attribute(CKA_ISSUER, f.issuer.data(), f.issuer.size()),
        Attribute(CKA_SERIAL_NUMBER, f.serial.data(), f.serial.size()),
        Attribute(CKA_CERTIFICATE_TYPE, &kX509, sizeof kX509),
        Attribute(CKA_TOKEN, &kTrue, sizeof kTrue),
        Attribute(CKA_PRIVATE, &kFalse, sizeof kFalse),
        Attribute(CKA_ID, id.data(), id.size()),
        Attribute(CKA_LABEL, label.data(), label.size()),
        Attribute(CKA_VALUE, der.data(), der.size())};
    CK_OBJECT_HANDLE h = 0;
    const CK_RV rv =
        s.F()->C_CreateObject(s.H(), tmpl.data(), static_cast<CK_ULONG>(tmpl.size()), &h);
    if (rv != CKR_OK) {
        TSession::Fail(token, rv, "C_CreateObject");
    }
}

std::optional<TTokenCertificate> PutCertificateOnToken(const Bytes& der, const std::string& label,
                                                       const TAskPin& askPin) {
    // A certificate already on a token is returned as found, with nothing written.
    if (auto there = FindCertificate(der)) {
        return there;
    }
    // The certificate is parsed before any token is touched, so data that is not a certificate
    // fails with the X.509 message.
    const Bytes spki = CertFields(der).spki;
    // Tokens are copied because Login updates the copy's Flags; only the first token holding the
    // matching public key is written to.
    for (auto token : ListTokens()) {
        const Bytes id = FindPublicKey(token, spki);
        if (id.empty()) {
            continue;
        }
        try {
            ImportCertificate(token, der, id, label);
        } catch (const EOSError& e) {
            // Only the not-authenticated error is answered with a PIN, and only once, when a
            // callback exists and the token has no kept login; every other error is rethrown.
            if (static_cast<std::uint32_t>(e.ErrorCode()) != kNotAuthenticated || !askPin ||
                IsLoggedIn(token)) {
                throw;
            }
            const TSecret pin = askPin(token);
            // WrongPin and Locked raise the same errors TSession::Fail gives for CKR_PIN_INCORRECT
            // and CKR_PIN_LOCKED.
            switch (Login(token, pin.View())) {
                case TLoginResult::Ok:
                    break;
                case TLoginResult::WrongPin:
                    TSession::Fail(token, CKR_PIN_INCORRECT, "C_Login");
                case TLoginResult::Locked:
                    TSession::Fail(token, CKR_PIN_LOCKED, "C_Login");
            }
            // The login lasts for this write only.
            const std::unique_ptr<const TToken, decltype([](const TToken* t) { Logout(*t); })>
                logout(&token);
            // The logout guard runs when this block is left, whether this second import succeeds
            // or throws.
            ImportCertificate(token, der, id, label);
        }
        return TTokenCertificate{token, der, id, ContainerName(token, id)};
    }
    return std::nullopt;
}

std::vector<TTokenObject> ListObjects(const TToken& token) {
    TSession s(token, false);
    std::vector<TTokenObject> list;
    // An empty template lists every object the session can see, up to the kMaxObjects cap; without
    // a login, private objects are left out.
    for (const auto obj : s.Find({}, token)) {
        TTokenObject o;
        // A missing class reads as ~0UL, which matches no case and becomes "other".
        switch (s.Ulong(obj, CKA_CLASS).value_or(~0UL)) {
            case CKO_CERTIFICATE:
                o.Class = "certificate";
                o.Value = s.Attr(obj, CKA_VALUE).value_or(Bytes());
                break;
            case CKO_PUBLIC_KEY:
                o.Class = "public key";
                break;
            case CKO_PRIVATE_KEY:
                o.Class = "private key";
                break;
            case CKO_DATA:
                o.Class = "data";
                break;
            default:
                o.Class = "other";
        }
        if (o.Class == "public key" || o.Class == "private key") {
            const auto type = s.Ulong(obj, CKA_KEY_TYPE);
            // Key types other than the four named become "other", and a missing type becomes "?".
            o.KeyType = !type                        ? "?"
                        : *type == CKK_GOSTR3410     ? "GOST R 34.10-2001/2012-256"
                        : *type == CKK_GOSTR3410_512 ? "GOST R 34.10-2012-512"
                        : *type == CKK_EC            ? "EC"
                        : *type == CKK_RSA           ? "RSA"
                                                     : "other";
        }
        o.Id = s.Attr(obj, CKA_ID).value_or(Bytes());
        const Bytes label = s.Attr(obj, CKA_LABEL).value_or(Bytes());
        // The label bytes go into the string as they are, with no encoding check.
        o.Label.assign(label.begin(), label.end());
        list.push_back(std::move(o));
    }
    return list;
}

}  // namespace velm::p11

// Providers and the software GOST key store.
//
// A key container is a folder of its own under KeyContainersFolder() (mode 0700). A key pair of
// a specification is kept in one file "<spec>.key" (mode 0600), <spec> being "exchange" or
// "signature":
//
//   Exportable=0|1
//   Public=<Base64 of the SubjectPublicKeyInfo DER>
//   <the private key as PEM: "ENCRYPTED PRIVATE KEY" or, in older containers, "PRIVATE KEY">
//
// The public line lets the certificate store match certificates to containers without
// decoding private keys. A key with a password is a PKCS#8 EncryptedPrivateKeyInfo: PBES2 with
// PBKDF2 (HMAC-SHA-256, a random 16-byte salt, kPasswordIterations rounds) and AES-256-CBC, so
// that `openssl pkey -engine gost -passin ...` opens the file too (the PEM reader skips the two
// lines before the key). A key without one (containers of earlier versions, keys imported with
// --no-password) is protected by the file modes only; the folder and files are created with
// these modes from the start.
//
// The GOST algorithms come from the GOST engine, loaded by its full path (never through the
// global OpenSSL configuration) once per process.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "codec/Base64.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "quillhost/wcrypto/CApiInternal.h"
#include "quillhost/wcrypto/Pkcs11Tokens.h"
#include "quillhost/wcrypto/ProviderConfig.h"
#include "quillhost/wcrypto/Secret.h"
#include "quillhost/wcrypto/SoftKeyStore.h"

#ifndef VELM_GOST_ENGINE_PATH
#define VELM_GOST_ENGINE_PATH "/usr/lib/x86_64-linux-gnu/engines-3/gost.so"
#endif
#ifndef VELM_SYSCONF_DIR
#define VELM_SYSCONF_DIR "/etc"
#endif

namespace velm {

std::vector<std::string> ProviderConfigFiles() {
    return {UserConfigFolder() + "/velm/quillhost/providers.conf",
            std::string(VELM_SYSCONF_DIR) + "/velm/quillhost/providers.conf"};
}

std::string DefaultGostEnginePath() {
    return VELM_GOST_ENGINE_PATH;
}

namespace {

std::string TrimBlanks(std::string s) {
    const auto b = s.find_first_not_of(" \t\r");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<TProviderEntry> ReadOneConfig(const std::string& path) {
    std::vector<TProviderEntry> list;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        line = TrimBlanks(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            list.push_back(TProviderEntry{line.substr(1, line.size() - 2), 0, "", "", ""});
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos || list.empty()) {
            continue;
        }
        const std::string key = TrimBlanks(line.substr(0, eq));
        const std::string value = TrimBlanks(line.substr(eq + 1));
        if (key == "Type") {
            list.back().Type = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "Backend") {
            list.back().Backend = value;
        } else if (key == "Engine") {
            list.back().Engine = value;
        } else if (key == "Module") {
            list.back().Module = value;
        }
    }
    return list;
}

}  // namespace

std::vector<TProviderEntry> ReadProviderConfig(const std::vector<std::string>& files) {
    std::vector<TProviderEntry> merged;
    for (const auto& file : files) {
        for (auto& entry : ReadOneConfig(file)) {
            bool known = false;
            for (const auto& m : merged) {
                known = known || m.Name == entry.Name;
            }
            if (!known && !entry.Name.empty()) {
                merged.push_back(std::move(entry));
            }
        }
    }
    return merged;
}

namespace capi {

namespace detail {

using der::Fail;

namespace {

constexpr DWORD NTE_PROV_TYPE_NO_MATCH = 0x8009001B;

// The GOST engine of a path, loaded once and kept for the life of the process.
ENGINE* GostEngine(const std::string& configured) {
    static std::mutex mutex;
    // The engines are never freed: OpenSSL tears itself down at exit and must find them intact.
    // The map itself is an ordinary static, so that a library that links this layer and is
    // unloaded (the crypto adapter) leaves no memory behind.
    static std::map<std::string, ENGINE*> engines;
    const std::string path = configured.empty() ? DefaultGostEnginePath() : configured;
    std::lock_guard lock(mutex);
    if (auto it = engines.find(path); it != engines.end()) {
        return it->second;
    }
    // The engine can be bound once per process only (a second bind fails): reuse the one that
    // another module bound first. The list is walked instead of ENGINE_by_id, which would try
    // to load an unknown id from OpenSSL's default folder.
    for (ENGINE* listed = ENGINE_get_first(); listed != nullptr; listed = ENGINE_get_next(listed)) {
        if (std::string_view(ENGINE_get_id(listed)) == "gost") {
            if (ENGINE_init(listed) != 1) {
                ENGINE_free(listed);
                Fail(NTE_PROV_DLL_NOT_FOUND);
            }
            engines.emplace(path, listed);
            return listed;
        }
    }
    ENGINE* e = ENGINE_by_id("dynamic");
    if (e == nullptr) {
        Fail(NTE_PROV_DLL_NOT_FOUND);
    }
    // Listed, so that other OpenSSL users in the process find this instance by its id instead
    // of loading the library a second time.
    if (ENGINE_ctrl_cmd_string(e, "SO_PATH", path.c_str(), 0) != 1 ||
        ENGINE_ctrl_cmd_string(e, "LIST_ADD", "1", 0) != 1 ||
        ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) != 1 || ENGINE_init(e) != 1) {
        ENGINE_free(e);
        Fail(NTE_PROV_DLL_NOT_FOUND);
    }
    // Key formats and digests of the engine become known to the decoders (PEM keys).
    ENGINE_register_pkey_asn1_meths(e);
    ENGINE_register_pkey_meths(e);
    ENGINE_register_digests(e);
    engines.emplace(path, e);
    return e;
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

struct KeyCacheEntry {
    EVP_PKEY* pkey;
    bool exportable;
    Bytes spki;  // filled on first use
};

struct ProvImpl {
    TProviderEntry provider;
    std::string container;
    std::string folder;  // empty for a verify-only context
    ENGINE* engine = nullptr;
    // Passwords set by CryptSetProvParam, by key spec (AT_KEYEXCHANGE, AT_SIGNATURE); wiped with
    // the handle.
    std::map<DWORD, TSecret> passwords;
    // Keys this handle generated or read, by key spec: decoding a key file is slow.
    std::map<DWORD, KeyCacheEntry> keys;
    // The result of a size query of CryptSignAndEncodeCertificate, handed out by the filling
    // call with the same input instead of signing twice.
    Bytes pendingInput;
    Bytes pendingSigned;
    // Backend "pkcs11": the token of the container and the container's CKA_ID (the container
    // name's bytes for containers made here, see TokenContainer).
    std::optional<p11::TToken> token;
    Bytes tokenId;
    ~ProvImpl() {
        for (auto& [spec, entry] : keys) {
            EVP_PKEY_free(entry.pkey);
        }
    }
};

struct KeyImpl {
    PKeyPtr pkey{nullptr, EVP_PKEY_free};
    bool exportable = false;
    DWORD spec = 0;
};

// Runs a call on a token, turning its failure into the provider call's code.
template <class Body>
auto OnToken(const Body& body) {
    try {
        return body();
    } catch (const EOSError& e) {
        Fail(static_cast<DWORD>(e.ErrorCode()));
    }
}

// A container on a token. Names of the token form ("\\.\<label> <serial>\<CKA_ID hex>")
// name an existing key pair; any other name is a container made by this program on the
// provider's first present token, its CKA_ID and CKA_LABEL the name itself.
void TokenContainer(ProvImpl& prov, const std::string& container, DWORD flags) {
    if (const auto parsed = p11::ParseContainerName(container)) {
        prov.token = OnToken([&] { return p11::FindToken(parsed->first); });
        prov.tokenId = parsed->second;
    } else {
        prov.token = OnToken([&] { return p11::TokenForNewKeys(prov.provider.Name); });
        prov.tokenId.assign(container.begin(), container.end());
    }
    if (!prov.token) {
        Fail(p11::kNoSmartCard);
    }
    const bool exists = OnToken([&] { return p11::HasObjects(*prov.token, prov.tokenId); });
    if (flags & CRYPT_DELETEKEYSET) {
        if (!exists) {
            Fail(NTE_BAD_KEYSET);
        }
        OnToken([&] { p11::DestroyObjects(*prov.token, prov.tokenId); });
    } else if (flags & CRYPT_NEWKEYSET) {
        if (exists) {
            Fail(NTE_EXISTS);
        }
    } else if (!exists) {
        Fail(NTE_BAD_KEYSET);
    }
}

const char* SpecName(DWORD spec) {
    if (spec == AT_KEYEXCHANGE) {
        return "exchange";
    }
    if (spec == AT_SIGNATURE) {
        return "signature";
    }
    Fail(NTE_BAD_ALGID);
}

std::string ContainerFolder(const std::string& container) {
    return KeyContainersFolder() + "/" + ContainerFolderName(container);
}

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string LoginName() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) {
        return pw->pw_name;
    }
    return "default";
}

ProvImpl* Prov(HCRYPTPROV h) {
    if (h == 0) {
        Fail(ERROR_INVALID_PARAMETER);
    }
    return reinterpret_cast<ProvImpl*>(h);
}

Bytes PublicKeyDer(EVP_PKEY* pkey) {
    unsigned char* buf = nullptr;
    const int n = i2d_PUBKEY(pkey, &buf);
    if (n <= 0) {
        Fail(NTE_FAIL);
    }
    Bytes out(buf, buf + n);
    OPENSSL_free(buf);
    return out;
}

// The public key line of a key file.
bool ReadPublicKey(const std::string& path, Bytes& spki) {
    std::string text;
    if (!ReadFile(path, text)) {
        return false;
    }
    const auto start = text.find("\nPublic=");
    const auto end = start == std::string::npos ? start : text.find('\n', start + 8);
    if (end != std::string::npos) {
        spki = Base64Decode(std::string_view(text).substr(start + 8, end - start - 8));
    }
    OPENSSL_cleanse(text.data(), text.size());
    return end != std::string::npos && !spki.empty();
}

// Writes the private key to a PEM BIO, encrypted when a password is given (see the top of this
// file for the parameters).
void WritePrivateKeyPem(BIO* bio, EVP_PKEY* pkey, const TSecret* password) {
    if (password == nullptr) {
        if (PEM_write_bio_PKCS8PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            Fail(NTE_FAIL);
        }
        return;
    }
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
        EVP_PKEY2PKCS8(pkey), PKCS8_PRIV_KEY_INFO_free);
    X509_ALGOR* pbe = p8 ? PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), softkey::kPasswordIterations,
                                                nullptr, 16, nullptr, NID_hmacWithSHA256, nullptr)
                         : nullptr;
    if (pbe == nullptr) {
        Fail(NTE_FAIL);
    }
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sealed(
        PKCS8_set0_pbe_ex(password->Data(), static_cast<int>(password->Size()), p8.get(), pbe,
                          nullptr, nullptr),
        X509_SIG_free);
    if (!sealed) {
        X509_ALGOR_free(pbe);
        Fail(NTE_FAIL);
    }
    if (PEM_write_bio_PKCS8(bio, sealed.get()) != 1) {
        Fail(NTE_FAIL);
    }
}

// The text of a key file (see the top of this file). The caller wipes it after use.
std::string KeyFileContent(EVP_PKEY* pkey, bool exportable, const TSecret* password) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio) {
        Fail(NTE_FAIL);
    }
    WritePrivateKeyPem(bio.get(), pkey, password);
    char* pem = nullptr;
    const long pemLen = BIO_get_mem_data(bio.get(), &pem);
    std::string content = exportable ? "Exportable=1\n" : "Exportable=0\n";
    content += "Public=" + Base64Encode(PublicKeyDer(pkey), false) + "\n";
    content.append(pem, static_cast<std::size_t>(pemLen));
    // The memory BIO frees its buffer without wiping it.
    OPENSSL_cleanse(pem, static_cast<std::size_t>(pemLen));
    return content;
}

bool IsEncryptedText(std::string_view text) {
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

// The private key of a key file's text. An encrypted key needs the password: without one the
// call fails with SCARD_W_CARD_NOT_AUTHENTICATED, with a wrong one SCARD_W_WRONG_CHV. A file
// that holds no readable key fails with NTE_BAD_KEYSET.
EVP_PKEY* ReadPrivateKeyPem(std::string_view text, const TSecret* password) {
    // The PEM reader skips the lines before the key.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!IsEncryptedText(text)) {
        auto noPassword = [](char*, int, int, void*) { return -1; };
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr);
        if (pkey == nullptr) {
            Fail(NTE_BAD_KEYSET);  // the container's key file is damaged
        }
        return pkey;
    }
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sealed(
        PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr), X509_SIG_free);
    if (!sealed) {
        Fail(NTE_BAD_KEYSET);
    }
    if (password == nullptr) {
        Fail(SCARD_W_CARD_NOT_AUTHENTICATED);
    }
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
        PKCS8_decrypt(sealed.get(), password->Data(), static_cast<int>(password->Size())),
        PKCS8_PRIV_KEY_INFO_free);
    if (!p8) {
        Fail(SCARD_W_WRONG_CHV);
    }
    EVP_PKEY* pkey = EVP_PKCS82PKEY(p8.get());
    if (pkey == nullptr) {
        Fail(NTE_BAD_KEYSET);
    }
    return pkey;
}

void RememberKey(ProvImpl& prov, DWORD spec, EVP_PKEY* pkey, bool exportable) {
    EVP_PKEY_up_ref(pkey);
    if (auto it = prov.keys.find(spec); it != prov.keys.end()) {
        EVP_PKEY_free(it->second.pkey);
        prov.keys.erase(it);
    }
    prov.keys.emplace(spec, KeyCacheEntry{pkey, exportable, {}});
}

std::unique_ptr<KeyImpl> LoadKey(ProvImpl& prov, DWORD spec) {
    if (prov.folder.empty()) {
        Fail(NTE_NO_KEY);
    }
    if (const auto it = prov.keys.find(spec); it != prov.keys.end()) {
        auto key = std::make_unique<KeyImpl>();
        EVP_PKEY_up_ref(it->second.pkey);
        key->pkey.reset(it->second.pkey);
        key->exportable = it->second.exportable;
        key->spec = spec;
        return key;
    }
    std::string text;
    if (!ReadFile(prov.folder + "/" + SpecName(spec) + ".key", text)) {
        Fail(NTE_NO_KEY);
    }
    auto key = std::make_unique<KeyImpl>();
    key->spec = spec;
    key->exportable = text.starts_with("Exportable=1\n");
    const auto password = prov.passwords.find(spec);
    try {
        key->pkey.reset(ReadPrivateKeyPem(
            text, password == prov.passwords.end() ? nullptr : &password->second));
    } catch (...) {
        OPENSSL_cleanse(text.data(), text.size());
        throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
    RememberKey(prov, spec, key->pkey.get(), key->exportable);
    return key;
}

}  // namespace

bool ContainerHoldsPublicKey(const std::string& container, DWORD keySpec, View spki) {
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
        return false;
    }
    const std::string folder = ContainerFolder(container);
    Bytes pub;
    return ReadPublicKey(folder + "/" + SpecName(keySpec) + ".key", pub) &&
           pub == Bytes(spki.begin(), spki.end());
}

}  // namespace detail

using namespace detail;

BOOL CryptAcquireContext(HCRYPTPROV* phProv, const char* szContainer, const char* szProvider,
                         DWORD dwProvType, DWORD dwFlags) {
    return Guard([&] {
        if (phProv == nullptr) {
            Fail(ERROR_INVALID_PARAMETER);
        }
        *phProv = 0;
        constexpr DWORD kKnownFlags =
            CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_SILENT | 0x20;
        if (dwFlags & ~kKnownFlags) {
            Fail(NTE_BAD_FLAGS);
        }
        const auto providers = ReadProviderConfig(ProviderConfigFiles());
        const TProviderEntry* found = nullptr;
        for (const auto& p : providers) {
            if (szProvider != nullptr ? p.Name == szProvider : p.Type == dwProvType) {
                found = &p;
                break;
            }
        }
        if (found == nullptr) {
            Fail(szProvider != nullptr ? NTE_KEYSET_NOT_DEF : NTE_PROV_TYPE_NOT_DEF);
        }
        if (found->Type != dwProvType) {
            Fail(NTE_PROV_TYPE_NO_MATCH);
        }
        if (found->Backend != "softgost" && found->Backend != "pkcs11") {
            Fail(NTE_PROV_DLL_NOT_FOUND);
        }
        auto prov = std::make_unique<ProvImpl>();
        prov->provider = *found;
        prov->engine = GostEngine(found->Engine);
        if ((dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
            *phProv = reinterpret_cast<HCRYPTPROV>(prov.release());
            return;
        }
        prov->container = szContainer != nullptr ? szContainer : LoginName();
        if (prov->container.empty()) {
            Fail(NTE_BAD_KEYSET_PARAM);
        }
        if (found->Backend == "pkcs11") {
            TokenContainer(*prov, prov->container, dwFlags);
            if (!(dwFlags & CRYPT_DELETEKEYSET)) {
                *phProv = reinterpret_cast<HCRYPTPROV>(prov.release());
            }
            return;
        }
        prov->folder = ContainerFolder(prov->container);
        if (dwFlags & CRYPT_DELETEKEYSET) {
            std::error_code ec;
            if (!DirectoryExists(prov->folder)) {
                Fail(NTE_BAD_KEYSET);
            }
            std::filesystem::remove_all(prov->folder, ec);
            if (ec) {
                Fail(NTE_PERM);
            }
            return;  // *phProv stays 0, as CryptoAPI leaves it
        }
        if (dwFlags & CRYPT_NEWKEYSET) {
            const std::string root = KeyContainersFolder();
            if (!DirectoryExists(root)) {
                try {
                    ForceDirectories(root);
                } catch (const EOSError&) {
                    Fail(NTE_PERM);
                }
                ::chmod(root.c_str(), 0700);
            }
            if (::mkdir(prov->folder.c_str(), 0700) != 0) {
                Fail(errno == EEXIST ? NTE_EXISTS : NTE_PERM);
            }
        } else if (!DirectoryExists(prov->folder)) {
            Fail(NTE_BAD_KEYSET);
        }
        *phProv = reinterpret_cast<HCRYPTPROV>(prov.release());
    });
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD) {
    delete reinterpret_cast<ProvImpl*>(hProv);
    return TRUE;
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD) {
    return Guard([&] {
        ProvImpl* prov = Prov(hProv);
        if (dwParam != PP_KEYEXCHANGE_PIN && dwParam != PP_SIGNATURE_PIN) {
            Fail(NTE_BAD_TYPE);
        }
        if (pbData == nullptr) {
            Fail(ERROR_INVALID_PARAMETER);
        }
        const DWORD spec = dwParam == PP_KEYEXCHANGE_PIN ? AT_KEYEXCHANGE : AT_SIGNATURE;
        prov->passwords[spec] = TSecret(reinterpret_cast<const char*>(pbData));
        // A key read before with another password must be read again.
        if (const auto it = prov->keys.find(spec); it != prov->keys.end()) {
            EVP_PKEY_free(it->second.pkey);
            prov->keys.erase(it);
        }
    });
}

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    return Guard([&] {
        ProvImpl* prov = Prov(hProv);
        const char* spec = SpecName(Algid);
        if (prov->token) {
            // On the token: never exportable, whatever the flags; the same parameter sets.
            OnToken([&] {
                return p11::GenerateKeyPair(
                    *prov->token, prov->tokenId, prov->container,
                    Algid == AT_KEYEXCHANGE ? "1.2.643.2.2.36.0" : "1.2.643.2.2.35.1");
            });
            if (phKey != nullptr) {
                auto key = std::make_unique<KeyImpl>();
                key->spec = Algid;
                *phKey = reinterpret_cast<HCRYPTKEY>(key.release());
            }
            return;
        }
        if (prov->folder.empty()) {
            Fail(NTE_BAD_KEYSET);
        }
        // GOST R 34.10-2001 with the CryptoPro parameter sets: XchA for exchange keys, A for
        // signature keys.
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, prov->engine), EVP_PKEY_CTX_free);
        EVP_PKEY* raw = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", Algid == AT_KEYEXCHANGE ? "XA" : "A") <=
                0 ||
            EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
            Fail(NTE_FAIL);
        }
        auto key = std::make_unique<KeyImpl>();
        key->pkey.reset(raw);
        key->spec = Algid;
        key->exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
        const auto password = prov->passwords.find(Algid);
        std::string content = KeyFileContent(
            raw, key->exportable, password == prov->passwords.end() ? nullptr : &password->second);
        try {
            WriteFileAtomically(prov->folder + "/" + spec + ".key", content, 0600);
            RememberKey(*prov, Algid, raw, key->exportable);
        } catch (const EOSError&) {
            OPENSSL_cleanse(content.data(), content.size());
            Fail(NTE_PERM);
        }
        OPENSSL_cleanse(content.data(), content.size());
        if (phKey != nullptr) {
            *phKey = reinterpret_cast<HCRYPTKEY>(key.release());
        }
    });
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    return Guard([&] {
        if (phUserKey == nullptr) {
            Fail(ERROR_INVALID_PARAMETER);
        }
        *phUserKey = reinterpret_cast<HCRYPTKEY>(LoadKey(*Prov(hProv), dwKeySpec).release());
    });
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
    delete reinterpret_cast<KeyImpl*>(hKey);
    return TRUE;
}

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY, DWORD dwBlobType, DWORD, BYTE* pbData,
                    DWORD* pdwDataLen) {
    return Guard([&] {
        auto* key = reinterpret_cast<KeyImpl*>(hKey);
        if (key == nullptr || pdwDataLen == nullptr) {
            Fail(ERROR_INVALID_PARAMETER);
        }
        if (dwBlobType == PUBLICKEYBLOB) {
            PutBytes(PublicKeyDer(key->pkey.get()), pbData, pdwDataLen);
            return;
        }
        if (dwBlobType != PRIVATEKEYBLOB) {
            Fail(NTE_BAD_TYPE);
        }
        if (!key->exportable) {
            Fail(NTE_BAD_KEY_STATE);
        }
        unsigned char* buf = nullptr;
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
            EVP_PKEY2PKCS8(key->pkey.get()), PKCS8_PRIV_KEY_INFO_free);
        const int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &buf) : -1;
        if (n <= 0) {
            Fail(NTE_FAIL);
        }
        Bytes out(buf, buf + n);
        OPENSSL_clear_free(buf, static_cast<std::size_t>(n));
        PutBytes(out, pbData, pdwDataLen);
        OPENSSL_cleanse(out.data(), out.size());
    });
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD,
                              CERT_PUBLIC_KEY_INFO* pInfo, DWORD* pcbInfo) {
    return Guard([&] {
        if (pcbInfo == nullptr) {
            Fail(ERROR_INVALID_PARAMETER);
        }
        ProvImpl* prov = Prov(hCryptProv);
        Bytes spki;
        if (prov->token) {
            spki = OnToken([&] { return p11::PublicKeyInfo(*prov->token, prov->tokenId); });
            if (spki.empty()) {
                Fail(NTE_NO_KEY);
            }
        } else if (const auto it = prov->keys.find(dwKeySpec); it != prov->keys.end()) {
            if (it->second.spki.empty()) {
                it->second.spki = PublicKeyDer(it->second.pkey);
            }
            spki = it->second.spki;
        } else if (prov->folder.empty() ||
                   !ReadPublicKey(prov->folder + "/" + SpecName(dwKeySpec) + ".key", spki)) {
            Fail(NTE_NO_KEY);
        }
        LayoutInto([&](Arena& a) { DecodeInto(a, X509_PUBLIC_KEY_INFO, spki); }, pInfo, pcbInfo);
    });
}

BOOL CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD,
                                   LPCSTR_STRUCT lpszStructType, const void* pvStructInfo,
                                   const CRYPT_ALGORITHM_IDENTIFIER* pSignatureAlgorithm,
                                   const void*, BYTE* pbEncoded, DWORD* pcbEncoded) {
    return Guard([&] {
        if (pcbEncoded == nullptr || pSignatureAlgorithm == nullptr ||
            pSignatureAlgorithm->pszObjId == nullptr) {
            Fail(ERROR_INVALID_PARAMETER);
        }
        if (lpszStructType != X509_CERT_REQUEST_TO_BE_SIGNED) {
            Fail(ERROR_FILE_NOT_FOUND);
        }
        // GOST R 34.11-94 with GOST R 34.10-2001 is the one signature this store makes.
        if (std::string_view(pSignatureAlgorithm->pszObjId) != "1.2.643.2.2.3") {
            Fail(NTE_BAD_ALGID);
        }
        ProvImpl* prov = Prov(hCryptProv);
        const Bytes tbs = EncodeStructBytes(lpszStructType, pvStructInfo);
        Bytes input = tbs;
        der::Append(input, der::EncodeOid(pSignatureAlgorithm->pszObjId));
        der::Append(input, AsView(pSignatureAlgorithm->Parameters));
        input.push_back(static_cast<BYTE>(dwKeySpec));
        if (prov->pendingSigned.empty() || prov->pendingInput != input) {
            const EVP_MD* md = ENGINE_get_digest(prov->engine, NID_id_GostR3411_94);
            Bytes sig{0};  // no unused bits
            if (prov->token) {
                // The token signs the GOST R 34.11-94 hash value of the request.
                Bytes hash(EVP_MAX_MD_SIZE);
                unsigned int n = 0;
                if (md == nullptr ||
                    EVP_Digest(tbs.data(), tbs.size(), hash.data(), &n, md, prov->engine) != 1) {
                    Fail(NTE_FAIL);
                }
                hash.resize(n);
                der::Append(
                    sig, OnToken([&] { return p11::SignHash(*prov->token, prov->tokenId, hash); }));
            } else {
                const auto key = LoadKey(*prov, dwKeySpec);
                std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                            EVP_MD_CTX_free);
                std::size_t sigLen = 0;
                if (md == nullptr || !ctx ||
                    EVP_DigestSignInit(ctx.get(), nullptr, md, prov->engine, key->pkey.get()) !=
                        1 ||
                    EVP_DigestSign(ctx.get(), nullptr, &sigLen, tbs.data(), tbs.size()) != 1) {
                    Fail(NTE_FAIL);
                }
                sig.resize(sigLen + 1);
                if (EVP_DigestSign(ctx.get(), sig.data() + 1, &sigLen, tbs.data(), tbs.size()) !=
                    1) {
                    Fail(NTE_FAIL);
                }
                sig.resize(sigLen + 1);
            }
            Bytes alg = der::EncodeOid(pSignatureAlgorithm->pszObjId);
            der::Append(alg, AsView(pSignatureAlgorithm->Parameters));
            Bytes content = tbs;
            der::Append(content, der::Encode(der::tag::kSequence, alg));
            der::Append(content, der::Encode(der::tag::kBitString, sig));
            prov->pendingSigned = der::Encode(der::tag::kSequence, content);
            prov->pendingInput = std::move(input);
        }
        PutBytes(prov->pendingSigned, pbEncoded, pcbEncoded);
        if (pbEncoded != nullptr) {
            prov->pendingSigned.clear();  // the next request is signed anew
            prov->pendingInput.clear();
        }
    });
}

BOOL CryptEnumProviders(DWORD dwIndex, DWORD*, DWORD, DWORD* pdwProvType, char* pszProvName,
                        DWORD* pcbProvName) {
    return Guard([&] {
        const auto providers = ReadProviderConfig(ProviderConfigFiles());
        if (dwIndex >= providers.size()) {
            Fail(ERROR_NO_MORE_ITEMS);
        }
        if (pcbProvName == nullptr) {
            Fail(ERROR_INVALID_PARAMETER);
        }
        const std::string& name = providers[dwIndex].Name;
        if (pdwProvType != nullptr) {
            *pdwProvType = providers[dwIndex].Type;
        }
        const Bytes bytes(name.c_str(), name.c_str() + name.size() + 1);
        PutBytes(bytes, reinterpret_cast<BYTE*>(pszProvName), pcbProvName);
    });
}

}  // namespace capi

namespace softkey {

namespace {

[[noreturn]] void Raise(capi::DWORD code) {
    throw EOSError(static_cast<std::int32_t>(code));
}

// Runs a body that fails the way the provider calls do and turns the code into EOSError.
template <class Body>
auto WithCodes(const Body& body) {
    try {
        return body();
    } catch (const der::CApiError& e) {
        Raise(e.code);
    }
}

bool IsGostKey(EVP_PKEY* pkey) {
    const int id = EVP_PKEY_get_base_id(pkey);
    return id == NID_id_GostR3410_2001 || id == NID_id_GostR3410_2012_256 ||
           id == NID_id_GostR3410_2012_512;
}

}  // namespace

ENGINE* GostEngine(const std::string& path) {
    return WithCodes([&] { return capi::detail::GostEngine(path); });
}

std::string EnginePathOf(const std::string& providerName) {
    for (const auto& p : ReadProviderConfig(ProviderConfigFiles())) {
        if (p.Name == providerName) {
            return p.Engine;
        }
    }
    return {};
}

EVP_PKEY* LoadPrivateKey(const std::string& container, std::uint32_t keySpec,
                         const std::string& enginePath, const TSecret* password) {
    return WithCodes([&] {
        capi::detail::ProvImpl prov;
        prov.engine = capi::detail::GostEngine(enginePath);
        prov.container = container;
        prov.folder = capi::detail::ContainerFolder(container);
        if (container.empty() || !DirectoryExists(prov.folder)) {
            Raise(capi::NTE_BAD_KEYSET);
        }
        if (password != nullptr) {
            prov.passwords.emplace(keySpec, password->Clone());
        }
        auto key = capi::detail::LoadKey(prov, keySpec);
        return key->pkey.release();
    });
}

bool IsKeyEncrypted(const std::string& container, std::uint32_t keySpec) {
    if (container.empty() || (keySpec != capi::AT_KEYEXCHANGE && keySpec != capi::AT_SIGNATURE)) {
        return false;
    }
    std::string text;
    if (!capi::detail::ReadFile(capi::detail::ContainerFolder(container) + "/" +
                                    capi::detail::SpecName(keySpec) + ".key",
                                text)) {
        return false;
    }
    const bool encrypted = capi::detail::IsEncryptedText(text);
    OPENSSL_cleanse(text.data(), text.size());
    return encrypted;
}

TSecret PrivateKeyDer(EVP_PKEY* pkey) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
        EVP_PKEY2PKCS8(pkey), PKCS8_PRIV_KEY_INFO_free);
    unsigned char* buf = nullptr;
    const int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &buf) : -1;
    if (n <= 0) {
        Raise(capi::NTE_FAIL);
    }
    TSecret der(std::string_view(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)));
    OPENSSL_clear_free(buf, static_cast<std::size_t>(n));
    return der;
}

EVP_PKEY* PrivateKeyFromDer(const TSecret& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.Data());
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.Size()));
    if (pkey == nullptr) {
        Raise(capi::NTE_BAD_DATA);
    }
    return pkey;
}

void SetContainerPassword(const std::string& container, const TSecret* oldPassword,
                          const TSecret& newPassword, const std::string& enginePath) {
    WithCodes([&] {
        using namespace capi;
        if (newPassword.Empty()) {
            der::Fail(NTE_BAD_DATA);
        }
        detail::GostEngine(enginePath);
        const std::string folder = detail::ContainerFolder(container);
        if (container.empty() || !DirectoryExists(folder)) {
            der::Fail(NTE_BAD_KEYSET);
        }
        // All keys are read (and their passwords checked) before any file changes.
        struct TRead {
            std::string file;
            detail::PKeyPtr pkey{nullptr, EVP_PKEY_free};
            bool exportable = false;
        };
        std::vector<TRead> keys;
        for (const DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            TRead read;
            read.file = folder + "/" + detail::SpecName(spec) + ".key";
            std::string text;
            if (!detail::ReadFile(read.file, text)) {
                continue;
            }
            read.exportable = text.starts_with("Exportable=1\n");
            try {
                read.pkey.reset(detail::ReadPrivateKeyPem(text, oldPassword));
            } catch (...) {
                OPENSSL_cleanse(text.data(), text.size());
                throw;
            }
            OPENSSL_cleanse(text.data(), text.size());
            keys.push_back(std::move(read));
        }
        if (keys.empty()) {
            der::Fail(NTE_NO_KEY);
        }
        // One key file at a time, each replaced atomically: after a crash every file holds its
        // key either under the old protection or under the new one.
        for (const TRead& read : keys) {
            std::string content =
                detail::KeyFileContent(read.pkey.get(), read.exportable, &newPassword);
            try {
                WriteFileAtomically(read.file, content, 0600);
            } catch (const EOSError&) {
                OPENSSL_cleanse(content.data(), content.size());
                der::Fail(NTE_PERM);
            }
            OPENSSL_cleanse(content.data(), content.size());
        }
        return 0;
    });
}

void ImportPrivateKey(const std::string& container, std::uint32_t keySpec,
                      std::string_view keyBytes, bool exportable, const std::string& enginePath,
                      const TSecret* password) {
    WithCodes([&] {
        using namespace capi;
        const char* spec = detail::SpecName(keySpec);
        ENGINE* engine = detail::GostEngine(enginePath);
        (void)engine;  // the key decoders of the engine are registered by loading it
        // PEM first (any of its private-key forms), then DER. An encrypted key is refused here
        // rather than prompting for a password on a terminal.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(keyBytes.data(), static_cast<int>(keyBytes.size())), BIO_free);
        auto noPassword = [](char*, int, int, void*) { return -1; };
        detail::PKeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr),
                             EVP_PKEY_free);
        if (!pkey) {
            const auto* p = reinterpret_cast<const unsigned char*>(keyBytes.data());
            pkey.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBytes.size())));
        }
        if (!pkey) {
            der::Fail(NTE_BAD_DATA);
        }
        if (!IsGostKey(pkey.get())) {
            der::Fail(NTE_BAD_ALGID);
        }
        if (container.empty()) {
            der::Fail(NTE_BAD_KEYSET_PARAM);
        }
        const std::string root = KeyContainersFolder();
        const std::string folder = detail::ContainerFolder(container);
        const std::string file = folder + "/" + spec + ".key";
        bool created = false;
        if (!DirectoryExists(folder)) {
            try {
                ForceDirectories(root);
            } catch (const EOSError&) {
                der::Fail(NTE_PERM);
            }
            ::chmod(root.c_str(), 0700);
            if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
                der::Fail(NTE_PERM);
            }
            created = true;
        }
        std::string content = detail::KeyFileContent(pkey.get(), exportable, password);
        bool written = false;
        try {
            written = CreateFileExclusive(file, content, 0600);
        } catch (const EOSError&) {
        }
        OPENSSL_cleanse(content.data(), content.size());
        if (!written) {
            const bool exists = FileExists(file);
            if (created) {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
            }
            der::Fail(exists ? NTE_EXISTS : NTE_PERM);
        }
        return 0;
    });
}

}  // namespace softkey

}  // namespace velm

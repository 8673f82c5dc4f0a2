/*
 * Makes and keeps a per-user TLS pair, a local authority and a localhost server certificate it
 * signs, as PEM files in one folder. EnsureServerCertificate holds a named lock across processes
 * while it loads the authority and its key and remakes both unless they match, are a CA, and stay
 * valid through the renewal margin. It then checks the server certificate against that authority
 * the same way and remakes it if needed. OpenSSL objects live in unique_ptrs with per-type free
 * functions, and every OpenSSL failure becomes a std::runtime_error naming the call and the first
 * queued error.
 */
#include "quillhost/service/ServCert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Process.h"

namespace velm {

namespace {

// A deleter that takes the OpenSSL free function as a template value, so each pointer alias below
// frees with its own function.
template <auto Free>
struct TOpenSslFree {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using TX509Ptr = std::unique_ptr<X509, TOpenSslFree<X509_free>>;
using TPKeyPtr = std::unique_ptr<EVP_PKEY, TOpenSslFree<EVP_PKEY_free>>;
using TBioPtr = std::unique_ptr<BIO, TOpenSslFree<BIO_free>>;
using TNamePtr = std::unique_ptr<X509_NAME, TOpenSslFree<X509_NAME_free>>;
using TExtPtr = std::unique_ptr<X509_EXTENSION, TOpenSslFree<X509_EXTENSION_free>>;
using TBigNumPtr = std::unique_ptr<BIGNUM, TOpenSslFree<BN_free>>;

constexpr std::time_t kDay = 24 * 60 * 60;
// Certificates start a little in the past so that a clock slightly behind still accepts them.
constexpr std::time_t kBackdate = 60 * 60;
constexpr char kLockName[] = "QuillhostVelmTls";
// Another process making the pair needs well under a second; a lock held longer than this
// belongs to a process that hangs, and waiting on for it would hang this start too.
constexpr int kLockWaitMilliseconds = 10000;

// Reports only the oldest queued error and clears the rest, so later calls never show stale ones;
// with an empty queue the message is just the prefix and `what`.
[[noreturn]] void RaiseOpenSsl(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof(text));
    }
    throw std::runtime_error("TLS certificate: " + what + (code != 0 ? ": " : "") + text);
}

// Returns the pointer unchanged so a call can be checked and wrapped in one expression.
template <class T>
T* Check(T* value, const char* what) {
    if (value == nullptr) {
        RaiseOpenSsl(what);
    }
    return value;
}

// OpenSSL int results: zero and negative values both count as failure.
void Check(int rc, const char* what) {
    if (rc <= 0) {
        RaiseOpenSsl(what);
    }
}

// Files that are missing or do not parse count as absent: the pair is then made anew.
TX509Ptr LoadCertificate(const std::string& path) {
    if (!FileExists(path)) {
        return nullptr;
    }
    const std::string pem = ReadFileToString(path);
    // The memory BIO reads the string's buffer in place, so `pem` must outlive it.
    TBioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    TX509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A parse failure leaves errors queued; they are cleared so a later RaiseOpenSsl does not
    // report them.
    ERR_clear_error();
    return cert;
}

TPKeyPtr LoadKey(const std::string& path) {
    if (!FileExists(path)) {
        return nullptr;
    }
    std::string pem = ReadFileToString(path);
    TBioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    TPKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The BIO is dropped first, so the key text is wiped only once nothing reads it any more.
    bio.reset();
    OPENSSL_cleanse(pem.data(), pem.size());
    ERR_clear_error();
    return key;
}

// Copies the BIO's contents; the pointer it yields stays owned by the BIO.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void SaveCertificate(const std::string& path, X509* cert) {
    TBioPtr bio(Check(BIO_new(BIO_s_mem()), "BIO_new"));
    Check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
    WriteFileAtomic(path, BioText(bio.get()), 0644);
}

void SaveKey(const std::string& path, EVP_PKEY* key) {
    // The key's PEM text is built in a memory BIO on OpenSSL's secure heap.
    TBioPtr bio(Check(BIO_new(BIO_s_secmem()), "BIO_new"));
    Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "PEM_write_bio_PrivateKey");
    std::string pem = BioText(bio.get());
    // The copy of the key text is wiped on both paths; a failed write rethrows after wiping.
    try {
        WriteFileAtomic(path, pem, 0600);
    } catch (...) {
        OPENSSL_cleanse(pem.data(), pem.size());
        throw;
    }
    OPENSSL_cleanse(pem.data(), pem.size());
}

TPKeyPtr NewKey() {
    return TPKeyPtr(Check(EVP_EC_gen("P-256"), "EVP_EC_gen"));
}

// The expiry as a UTC time_t, the form the caller compares with `now`.
std::time_t NotAfter(X509* cert) {
    std::tm tm{};
    Check(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm), "ASN1_TIME_to_tm");
    return ::timegm(&tm);
}

// Usable until `until` and already valid at `now` (give or take a day of clock difference).
bool ValidThrough(X509* cert, std::time_t now, std::time_t until) {
    // notBefore must lie before now plus a day, and notAfter after `until`. With until = now + 30
    // days, a certificate expiring in 20 days fails and is remade.
    std::time_t start = now + kDay;
    return X509_cmp_time(X509_get0_notBefore(cert), &start) < 0 &&
           X509_cmp_time(X509_get0_notAfter(cert), &until) > 0;
}

void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    TExtPtr ext(Check(X509V3_EXT_conf_nid(nullptr, ctx, nid, value), OBJ_nid2sn(nid)));
    Check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

// A certificate for `key` named `commonName`, signed by `issuerKey`; `issuer` null makes it
// self-signed.
TX509Ptr MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                         std::time_t notBefore, std::time_t notAfter, bool authority) {
    TX509Ptr cert(Check(X509_new(), "X509_new"));
    Check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
    // A random positive 127-bit serial: browsers refuse two certificates of one issuer with the
    // same serial, and a renewed pair must never collide with the one a browser has seen.
    TBigNumPtr serial(Check(BN_new(), "BN_new"));
    Check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
    Check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
          "BN_to_ASN1_INTEGER");
    Check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) != nullptr, "notBefore");
    Check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) != nullptr, "notAfter");

    TNamePtr name(Check(X509_NAME_new(), "X509_NAME_new"));
    // A length of -1 takes the value up to its terminating zero, and a location of -1 appends the
    // entry.
    const auto add = [&](const char* field, const char* value) {
        Check(X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value), -1, -1, 0),
              "X509_NAME_add_entry_by_txt");
    };
    add("O", "Velm");
    add("CN", commonName);
    Check(X509_set_subject_name(cert.get(), name.get()), "X509_set_subject_name");
    // The issuer's subject name, or the certificate's own name when it signs itself.
    Check(X509_set_issuer_name(cert.get(),
                               issuer != nullptr ? X509_get_subject_name(issuer) : name.get()),
          "X509_set_issuer_name");
    Check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");

    X509V3_CTX ctx;
    // For a self-signed certificate the issuer is the certificate itself, so its subject key
    // identifier is added before the authority key identifier that copies it.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        AddExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        // Even if its key leaked, this authority could vouch for no other site.
        AddExtension(cert.get(), &ctx, NID_name_constraints,
                     "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
                     "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    } else {
        AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        AddExtension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    // Signed with SHA-256; for the authority, issuerKey is its own key.
    Check(X509_sign(cert.get(), issuerKey, EVP_sha256()), "X509_sign");
    return cert;
}

bool AuthorityUsable(X509* ca, EVP_PKEY* caKey, std::time_t now) {
    // The certificate must match the key, be usable as a CA, and be valid through the renewal
    // margin.
    return ca != nullptr && caKey != nullptr && X509_check_private_key(ca, caKey) == 1 &&
           X509_check_ca(ca) > 0 && ValidThrough(ca, now, now + kRenewBeforeDays * kDay);
}

bool ServerUsable(X509* server, EVP_PKEY* serverKey, X509* ca, std::time_t now) {
    // Besides matching its key, the server certificate must name this authority as issuer and
    // carry a signature that verifies with the authority's public key. A remade authority
    // therefore always forces a new server certificate.
    const bool usable = server != nullptr && serverKey != nullptr &&
                        X509_check_private_key(server, serverKey) == 1 &&
                        X509_check_issued(ca, server) == X509_V_OK &&
                        X509_verify(server, X509_get0_pubkey(ca)) == 1 &&
                        ValidThrough(server, now, now + kRenewBeforeDays * kDay);
    // The failed checks above leave errors queued; they are cleared because failing is an expected
    // answer here.
    ERR_clear_error();
    return usable;
}

// Holds the named lock; waits for another process that holds it.
std::unique_ptr<TNamedLock> TakeLock() {
    // Tries every 20 ms and gives up once 10000 ms of waiting have been counted, about 500 tries.
    for (int waited = 0;; waited += 20) {
        if (auto lock = TNamedLock::TryAcquire(kLockName)) {
            return lock;
        }
        if (waited >= kLockWaitMilliseconds) {
            throw std::runtime_error("TLS certificate: another process holds the lock " +
                                     TNamedLock::FileNameOf(kLockName));
        }
        SleepMilliseconds(20);
    }
}

}  // namespace

std::string ServerCertFolder() {
    return UserDataFolder() + "/velm/quillhost/tls";
}

TServerCertPaths EnsureServerCertificate() {
    // Uses the real folder and the current time.
    return EnsureServerCertificate(ServerCertFolder(), std::time(nullptr));
}

TServerCertPaths EnsureServerCertificate(const std::string& folder, std::time_t now) {
    const TServerCertPaths paths{folder + "/server.pem", folder + "/server-key.pem",
                                 folder + "/ca.pem"};
    const std::string caKeyFile = folder + "/ca-key.pem";
    // The lock lives until return, so the folder and all four files are checked and written by one
    // process at a time.
    const auto lock = TakeLock();
    ForcePrivateDirectory(folder);

    // Keys are written before their certificates: after a crash in between, the old certificate
    // no longer matches its key and the pair is made again.
    TX509Ptr ca = LoadCertificate(paths.CaFile);
    TPKeyPtr caKey = LoadKey(caKeyFile);
    if (!AuthorityUsable(ca.get(), caKey.get(), now)) {
        // A remade authority gets a new key and a fresh ten-year validity, backdated by an hour.
        caKey = NewKey();
        ca = MakeCertificate(caKey.get(), kLocalCaName, nullptr, caKey.get(), now - kBackdate,
                             now - kBackdate + kLocalCaDays * kDay, true);
        SaveKey(caKeyFile, caKey.get());
        SaveCertificate(paths.CaFile, ca.get());
    }
    TX509Ptr server = LoadCertificate(paths.CertFile);
    TPKeyPtr serverKey = LoadKey(paths.KeyFile);
    if (!ServerUsable(server.get(), serverKey.get(), ca.get(), now)) {
        serverKey = NewKey();
        // The server certificate is backdated like the authority.
        const std::time_t notBefore = now - kBackdate;
        // Capped at the authority's expiry. If the authority has 200 days left, the server
        // certificate ends with it rather than 397 days after notBefore.
        const std::time_t notAfter =
            std::min(notBefore + kServerCertDays * kDay, NotAfter(ca.get()));
        server = MakeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), notBefore,
                                 notAfter, false);
        SaveKey(paths.KeyFile, serverKey.get());
        SaveCertificate(paths.CertFile, server.get());
    }
    // The paths are returned whether or not anything was remade.
    return paths;
}

}  // namespace velm

// tsaserver: an RFC 3161 time-stamp authority over HTTP on loopback, for tests and
// demonstrations. See docs/cades-services.md.
//
//   tsaserver [--cert FILE --key FILE] [--chain FILE] [--policy OID] [--port N]
//             [--write-cert FILE]
//
// POST of a TimeStampReq ("application/timestamp-query", at most 64 KiB) to any path answers a
// TimeStampResp ("application/timestamp-reply"). Without --cert/--key the authority makes a
// throwaway RSA key and self-signed certificate at start (--write-cert saves the certificate,
// so that a verifier can trust it). Message imprints of SHA-1/2 and of the GOST digests are
// accepted (the GOST engine is loaded by its path). Prints "listening on 127.0.0.1:<port>"
// first; ends on SIGTERM or SIGINT.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <httplib.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "quillhost/wcrypto/SoftKeyStore.h"
#include "tools/common/ToolSwitches.h"

namespace {

// The cap is 64 << 10 = 65536 bytes. It is handed to set_payload_max_length in main, so the server
// refuses larger queries before Answer runs.
constexpr std::size_t kMaxRequest = 64 << 10;

// Printed to standard error, with exit status 2, in three cases: the switches do not pair up, a
// switch is unknown, or only one of --cert and --key is given.
constexpr char kUsage[] =
    "usage: tsaserver [--cert FILE --key FILE] [--chain FILE] [--policy OID] [--port N] "
    "[--write-cert FILE]\n";

// Passed to HandleStandardSwitches; the defaults it names must stay in step with TConfig and main.
constexpr char kHelp[] =
    "tsaserver: an RFC 3161 time-stamp authority over HTTP on 127.0.0.1, for tests.\n"
    "\n"
    "usage: tsaserver [--cert FILE --key FILE] [--chain FILE] [--policy OID] [--port N]\n"
    "                 [--write-cert FILE]\n"
    "       tsaserver --help | --version\n"
    "\n"
    "  --cert, --key      the authority's certificate and key (PEM); without them a\n"
    "                     throwaway RSA key and self-signed certificate are made\n"
    "  --write-cert FILE  saves the throwaway certificate for verifiers\n"
    "  --chain FILE       one more certificate to put into the tokens\n"
    "  --policy OID       the policy of the tokens (default 1.2.643.2.2.38.4)\n"
    "  --port N           the port (default: an ephemeral one)\n"
    "\n"
    "The first line on standard output is \"listening on 127.0.0.1:PORT\". SIGTERM and\n"
    "SIGINT end the server.\n";

// Filled from the command line in main. cert and key are either both set or both empty, and main
// checks this before TAuthority is built. An empty chain or writeCert means that option was not
// given.
struct TConfig {
    std::string cert, key, chain, writeCert;
    std::string policy = "1.2.643.2.2.38.4";  // any policy OID; this one is a test value
    // Zero asks for an ephemeral port, which main takes from bind_to_any_port.
    int port = 0;
};

// Every failure becomes a std::runtime_error. During startup, main turns it into a message and
// exit status 1. Inside a request, the HTTP handler turns it into status 500.
[[noreturn]] void Die(const std::string& text) {
    throw std::runtime_error(text);
}

// Owning pointer for OpenSSL objects. The deleter type is a captureless lambda that calls Free, so
// each Ptr<T, Free> carries no state and releases with the matching OpenSSL free function.
template <class T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// Reads the first PEM certificate in path, and the caller owns the returned X509. A file that
// cannot be opened, or one without a PEM certificate, throws instead of returning null.
X509* ReadCert(const std::string& path) {
    Ptr<BIO, BIO_free_all> bio(BIO_new_file(path.c_str(), "r"));
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (cert == nullptr) {
        Die("cannot read the certificate " + path);
    }
    return cert;
}

// A throwaway authority: RSA-2048, self-signed, critical extended key usage timeStamping.
void MakeThrowaway(X509*& cert, EVP_PKEY*& key) {
    key = EVP_RSA_gen(2048);
    cert = X509_new();
    if (key == nullptr || cert == nullptr) {
        Die("cannot make a key");
    }
    // The version field counts from zero, so 2 marks an X.509 v3 certificate, which the extensions
    // below need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The start is backdated one hour, so a verifier whose clock runs slightly behind still sees
    // the certificate as valid. It expires 7 * 24 * 3600 = 604800 seconds, one week, after start.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Velm test TSA"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-signed; X509V3_set_ctx below
    // likewise names cert as its own issuer.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // RFC 3161 verifiers look for the critical extended key usage timeStamping on the signer
    // certificate. The key usage restricts the key to digital signatures.
    for (const auto& [nid, value] : {std::pair{NID_ext_key_usage, "critical,timeStamping"},
                                     std::pair{NID_key_usage, "critical,digitalSignature"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because any field or extension changed afterwards would no longer match
    // the signature.
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
        Die("cannot sign the certificate");
    }
}

// Holds the signer certificate, key, optional extra certificate and policy for the life of the
// process, and turns each DER TimeStampReq into a DER TimeStampResp. One instance serves every
// HTTP worker thread, and FMutex serialises Answer.
class TAuthority {
  public:
    // Loads the signer from files or makes a throwaway one, then adds at most one chain
    // certificate and writes the certificate out if asked. The policy is parsed last, and any
    // failure throws through Die.
    explicit TAuthority(const TConfig& config) {
        // Kept for the object's lifetime: SignerDigest and Answer look GOST digests up in it.
        FEngine = velm::softkey::GostEngine();
        if (!config.cert.empty()) {
            FCert = ReadCert(config.cert);
            Ptr<BIO, BIO_free_all> bio(BIO_new_file(config.key.c_str(), "r"));
            FKey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
            if (FKey == nullptr) {
                Die("cannot read the key " + config.key);
            }
        } else {
            MakeThrowaway(FCert, FKey);
        }
        if (!config.chain.empty()) {
            FChain = sk_X509_new_null();
            // Only one certificate is read from the chain file, matching the help text.
            sk_X509_push(FChain, ReadCert(config.chain));
        }
        // The certificate is written whether it was loaded or generated, so a test can trust
        // exactly the certificate that signs the tokens.
        if (!config.writeCert.empty()) {
            Ptr<BIO, BIO_free_all> out(BIO_new_file(config.writeCert.c_str(), "w"));
            if (!out || PEM_write_bio_X509(out.get(), FCert) != 1) {
                Die("cannot write " + config.writeCert);
            }
        }
        // With no_name set to 1, only the dotted numeric form is accepted; anything else fails as
        // a bad policy.
        FPolicy = OBJ_txt2obj(config.policy.c_str(), 1);
        if (FPolicy == nullptr) {
            Die("bad policy OID " + config.policy);
        }
    }

    // Frees in the reverse order of construction. OpenSSL free functions accept null, so fields
    // never set, such as FChain without --chain, need no check.
    ~TAuthority() {
        ASN1_OBJECT_free(FPolicy);
        sk_X509_pop_free(FChain, X509_free);
        EVP_PKEY_free(FKey);
        X509_free(FCert);
    }
    // A copy would free the same OpenSSL objects twice in the destructor.
    TAuthority(const TAuthority&) = delete;
    TAuthority& operator=(const TAuthority&) = delete;

    // Builds a fresh response context for each request and returns the DER TimeStampResp. Setup or
    // encoding failures throw, and the HTTP handler maps them to status 500.
    std::string Answer(const std::string& request) {
        // httplib may call the handler from several worker threads at once. The lock serialises
        // them, which also keeps the serial numbers from NextSerial unique and rising.
        std::lock_guard lock(FMutex);
        Ptr<TS_RESP_CTX, TS_RESP_CTX_free> ctx(TS_RESP_CTX_new());
        if (!ctx || TS_RESP_CTX_set_signer_cert(ctx.get(), FCert) != 1 ||
            TS_RESP_CTX_set_signer_key(ctx.get(), FKey) != 1 ||
            TS_RESP_CTX_set_def_policy(ctx.get(), FPolicy) != 1 ||
            TS_RESP_CTX_set_signer_digest(ctx.get(), SignerDigest()) != 1 ||
            TS_RESP_CTX_set_ess_cert_id_digest(ctx.get(), EVP_sha256()) != 1) {
            Die("cannot set up the response");
        }
        if (FChain != nullptr) {
            TS_RESP_CTX_set_certs(ctx.get(), FChain);
        }
        // Only imprints made with a digest added here are accepted; a query using any other digest
        // is answered with a rejection.
        for (const EVP_MD* md : {EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
            TS_RESP_CTX_add_md(ctx.get(), md);
        }
        // GOST digests come from the engine; one the engine lacks is left out rather than failing
        // the request.
        for (const int nid :
             {NID_id_GostR3411_94, NID_id_GostR3411_2012_256, NID_id_GostR3411_2012_512}) {
            if (const EVP_MD* md = ENGINE_get_digest(FEngine, nid)) {
                TS_RESP_CTX_add_md(ctx.get(), md);
            }
        }
        // Each token asks NextSerial for its serial number, with this as the callback data.
        TS_RESP_CTX_set_serial_cb(ctx.get(), &TAuthority::NextSerial, this);
        Ptr<BIO, BIO_free_all> in(
            BIO_new_mem_buf(request.data(), static_cast<int>(request.size())));
        // A malformed query still yields a response carrying a rejection status, so only a null
        // result counts as failure here.
        Ptr<TS_RESP, TS_RESP_free> response(TS_RESP_create_response(ctx.get(), in.get()));
        unsigned char* der = nullptr;
        // Because der is null, i2d_TS_RESP allocates the buffer itself and returns its length, or
        // a non-positive value on failure.
        const int n = response ? i2d_TS_RESP(response.get(), &der) : -1;
        if (n <= 0) {
            Die("cannot make a response");
        }
        // The DER bytes go into the string before the OpenSSL buffer is freed.
        std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);
        return out;
    }

  private:
    // Chooses the digest for the token signature from the key type. Each GOST key type gets the
    // engine's GOST hash of matching size; any other key, including the throwaway RSA one, gets
    // SHA-256.
    const EVP_MD* SignerDigest() const {
        switch (EVP_PKEY_get_base_id(FKey)) {
            case NID_id_GostR3410_2001:
                return ENGINE_get_digest(FEngine, NID_id_GostR3411_94);
            case NID_id_GostR3410_2012_256:
                return ENGINE_get_digest(FEngine, NID_id_GostR3411_2012_256);
            case NID_id_GostR3410_2012_512:
                return ENGINE_get_digest(FEngine, NID_id_GostR3411_2012_512);
            default:
                return EVP_sha256();
        }
    }

    // The pre-increment makes the first token carry 1, the second 2, and so on, counted for the
    // life of the process. It runs under FMutex because Answer calls it.
    static ASN1_INTEGER* NextSerial(TS_RESP_CTX*, void* data) {
        auto* self = static_cast<TAuthority*>(data);
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set_uint64(serial, ++self->FSerial);
        return serial;
    }

    ENGINE* FEngine = nullptr;
    X509* FCert = nullptr;
    EVP_PKEY* FKey = nullptr;
    STACK_OF(X509) * FChain = nullptr;
    ASN1_OBJECT* FPolicy = nullptr;
    std::mutex FMutex;  // guards the response making and FSerial
    // Last serial handed out; 0 means none yet.
    std::uint64_t FSerial = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // A present value means the standard switches were handled, and that value is the exit status.
    if (const auto status = velm::HandleStandardSwitches(argc, argv, "tsaserver", kHelp)) {
        return *status;
    }
    TConfig config;
    // Switches come as name/value pairs after the program name, so argc must be odd. For example,
    // "tsaserver --port 8080" gives argc 3 and parses, while "tsaserver --port" gives argc 2 and
    // prints usage.
    bool usage = argc % 2 == 0;
    // The loop stops at the first unknown switch.
    for (int i = 1; !usage && i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--cert") {
            config.cert = value;
        } else if (arg == "--key") {
            config.key = value;
        } else if (arg == "--chain") {
            config.chain = value;
        } else if (arg == "--policy") {
            config.policy = value;
        } else if (arg == "--write-cert") {
            config.writeCert = value;
        } else if (arg == "--port") {
            config.port = std::atoi(value.c_str());
        } else {
            usage = true;
        }
    }
    // Either both --cert and --key or neither; one of them alone is a usage error with status 2.
    if (usage || config.cert.empty() != config.key.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    // SIGTERM and SIGINT are blocked before any thread starts. The server threads inherit the
    // mask, so the signals stay pending until sigwait below takes them on this thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Without this, a client closing its connection mid-reply would end the process through
    // SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    try {
        TAuthority authority(config);
        httplib::Server server;
        // Ten-second timeouts keep a client that stops sending or reading from holding a worker
        // thread indefinitely.
        server.set_read_timeout(10, 0);
        server.set_write_timeout(10, 0);
        server.set_payload_max_length(kMaxRequest);
        // Every path answers. Only the exact Content-Type is accepted; anything else gets 415.
        server.Post(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
            if (request.get_header_value("Content-Type") != "application/timestamp-query") {
                response.status = 415;
                return;
            }
            try {
                response.set_content(authority.Answer(request.body), "application/timestamp-reply");
            } catch (const std::exception&) {
                response.status = 500;
            }
        });
        // bind_to_any_port returns the chosen port or -1. bind_to_port returns a bool, mapped here
        // to the requested port or -1, so bound is either a port or a non-positive failure.
        const int bound = config.port == 0
                              ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", config.port) ? config.port : -1);
        if (bound <= 0) {
            Die("cannot listen on 127.0.0.1:" + std::to_string(config.port));
        }
        // The socket is already bound, so the port can be printed before serving starts.
        // listen_after_bind blocks the serving thread until server.stop.
        std::thread serving([&] { server.listen_after_bind(); });
        // std::endl flushes, so a parent process reading standard output gets the port as soon as
        // it is bound.
        std::cout << "listening on 127.0.0.1:" << bound << std::endl;
        int received = 0;
        // Blocks until SIGTERM or SIGINT; either one leads to an orderly stop and exit status 0.
        sigwait(&signals, &received);
        server.stop();
        // The thread is joined before authority and server leave scope, so no handler can run on a
        // destroyed TAuthority.
        serving.join();
    } catch (const std::exception& e) {
        // Setup failures raised through Die end here with exit status 1.
        std::cerr << "tsaserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

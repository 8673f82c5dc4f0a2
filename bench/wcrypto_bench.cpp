// The certificate wrappers next to plain OpenSSL doing the same work:
//   - describe a certificate and read every field the program shows;
//   - make a GOST key pair (kept in a file), build and sign a PKCS#10 request, through the
//     wrappers and through the key-generation command's object (NewCertRequestProc).
// Run: build/bench/bench_wcrypto [--benchmark_repetitions=5]
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quillhost/crypto/NCryptoCert.h"
#include "quillhost/crypto/NCryptoCertReq.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"
#include "quillhost/wcrypto/WCryptoProv.h"

namespace {

using namespace velm;

// Reads the whole file as raw bytes; binary mode keeps them unchanged, and a file that cannot be
// opened gives an empty result rather than an error.
TBytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Read once on the first call and shared by both describe benchmarks, so reading the file from the
// VELM_QH_FIXTURES folder is never part of a timed loop.
const TBytes& GostCertificate() {
    static const TBytes der = ReadFile(std::string(VELM_QH_FIXTURES) + "/gost.der");
    return der;
}

// A private home for the key containers of the key benchmarks, removed at exit.
const std::string& Home() {
    // Never destroyed, so that the exit handler still finds it.
    static const std::string* home = [] {
        // mkdtemp fills in the XXXXXX part in place, so it needs the string's own writable buffer.
        std::string tmpl = (std::filesystem::temp_directory_path() / "velm-bench-XXXXXX").string();
        auto* path = new std::string(::mkdtemp(tmpl.data()));
        ::setenv("XDG_DATA_HOME", (*path + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*path + "/config").c_str(), 1);
        // The provider table names kCryptoProName with type 75 and the softgost backend: the same
        // name and type that the key benchmarks open.
        std::filesystem::create_directories(*path + "/config/velm/quillhost");
        std::ofstream(*path + "/config/velm/quillhost/providers.conf")
            << "[" << kCryptoProName << "]\nType=75\nBackend=softgost\n";
        // Holds one subfolder per key made by BM_KeyAndRequest_OpenSsl.
        std::filesystem::create_directories(*path + "/plain");
        std::atexit([] {
            std::error_code ec;
            // The error_code overload keeps a failed removal from throwing during exit.
            std::filesystem::remove_all(Home(), ec);
        });
        return path;
    }();
    return *home;
}

// Each iteration parses the DER again and reads every field, so the figure covers parsing plus all
// the getters; DoNotOptimize keeps each result from being dropped.
void BM_DescribeCertificate_Wrapper(benchmark::State& state) {
    const TBytes& der = GostCertificate();
    for (auto _ : state) {
        const auto info = CertificateInfoFromBytes(der);
        benchmark::DoNotOptimize(info->SerialNumber());
        benchmark::DoNotOptimize(info->ValidFrom());
        benchmark::DoNotOptimize(info->ValidTo());
        benchmark::DoNotOptimize(info->SignatureAlgorithm());
        benchmark::DoNotOptimize(info->IssuerRDNStr());
        benchmark::DoNotOptimize(info->IssuerName());
        benchmark::DoNotOptimize(info->IssuerCertSerialNumber());
        benchmark::DoNotOptimize(info->PublisherCertSerialNumber());
        benchmark::DoNotOptimize(info->IssuerSignTool());
        benchmark::DoNotOptimize(info->SubjectName());
        benchmark::DoNotOptimize(info->SubjectOrg());
        benchmark::DoNotOptimize(info->SubjectTitle());
        benchmark::DoNotOptimize(info->SubjectPersonName());
        benchmark::DoNotOptimize(info->SubjectAddress());
        benchmark::DoNotOptimize(info->Email());
        benchmark::DoNotOptimize(info->Snils());
        benchmark::DoNotOptimize(info->CaContactInfo());
        benchmark::DoNotOptimize(info->SubjectINN());
        benchmark::DoNotOptimize(info->SubjectOGRN());
        benchmark::DoNotOptimize(info->DistributionPoint());
        benchmark::DoNotOptimize(info->CanActAsCA());
        benchmark::DoNotOptimize(info->CanActAsEndEntry());
    }
}
BENCHMARK(BM_DescribeCertificate_Wrapper);

// Prints the name on one line into a memory BIO. Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above
// 0x7F, such as UTF-8 Cyrillic, as they are instead of escaping them.
std::string NameText(X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The memory BIO's data has no terminating NUL, so the returned length bounds the copy.
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

// The first entry of the name with this NID (the search starts after -1, that is, at the start),
// as UTF-8; empty when the entry is absent.
std::string Entry(X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
        return {};
    }
    unsigned char* utf8 = nullptr;
    const int n =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    // ASN1_STRING_to_UTF8 returns a negative count on failure; that case gives an empty text.
    std::string text(reinterpret_cast<char*>(utf8), n > 0 ? static_cast<std::size_t>(n) : 0);
    OPENSSL_free(utf8);
    return text;
}

// The plain OpenSSL counterpart, reading the same fields by hand from one parse per iteration.
void BM_DescribeCertificate_OpenSsl(benchmark::State& state) {
    const TBytes& der = GostCertificate();
    for (auto _ : state) {
        // d2i_X509 advances the pointer past what it read, so it is reset on each pass.
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        X509_NAME* subject = X509_get_subject_name(cert);
        X509_NAME* issuer = X509_get_issuer_name(cert);
        BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
        char* hex = BN_bn2hex(serial);
        benchmark::DoNotOptimize(hex);
        OPENSSL_free(hex);
        BN_free(serial);
        struct tm t {};
        // Both times go into the same tm: only the cost of the conversion is wanted.
        ASN1_TIME_to_tm(X509_get0_notBefore(cert), &t);
        ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t);
        char oid[128];
        // The last argument 1 gives the signature algorithm's dotted numeric form, with no name
        // lookup.
        OBJ_obj2txt(oid, sizeof oid, X509_get0_tbs_sigalg(cert)->algorithm, 1);
        benchmark::DoNotOptimize(NameText(issuer));
        // Subject attributes read one by one, as the wrapper's subject getters expose them.
        for (int nid : {NID_commonName, NID_organizationName, NID_title, NID_surname, NID_givenName,
                        NID_pkcs9_emailAddress, NID_INN, NID_OGRN, NID_SNILS, NID_countryName,
                        NID_stateOrProvinceName, NID_localityName, NID_streetAddress}) {
            benchmark::DoNotOptimize(Entry(subject, nid));
        }
        for (int nid : {NID_commonName, NID_organizationName, NID_countryName,
                        NID_stateOrProvinceName, NID_localityName, NID_streetAddress}) {
            benchmark::DoNotOptimize(Entry(issuer, nid));
        }
        // These extensions are decoded only to be freed at once: the loop counts the parse, not
        // any use of the result.
        auto* akid = static_cast<AUTHORITY_KEYID*>(
            X509_get_ext_d2i(cert, NID_authority_key_identifier, nullptr, nullptr));
        AUTHORITY_KEYID_free(akid);
        auto* crldp = static_cast<STACK_OF(DIST_POINT)*>(
            X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
        sk_DIST_POINT_pop_free(crldp, DIST_POINT_free);
        auto* bc = static_cast<BASIC_CONSTRAINTS*>(
            X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
        BASIC_CONSTRAINTS_free(bc);
        // The extension may be absent; when present, its value is parsed as a generic DER
        // sequence.
        const int toolIndex = X509_get_ext_by_NID(cert, NID_issuerSignTool, -1);
        if (toolIndex >= 0) {
            const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, toolIndex));
            const unsigned char* q = ASN1_STRING_get0_data(value);
            auto* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &q, ASN1_STRING_length(value));
            sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
        }
        X509_free(cert);
    }
}
BENCHMARK(BM_DescribeCertificate_OpenSsl);

void BM_KeyAndRequest_Wrapper(benchmark::State& state) {
    // Called first so that the XDG variables and the provider table exist before any provider is
    // opened.
    Home();
    static int counter = 0;  // the function runs several times; container names stay new
    for (auto _ : state) {
        using namespace capi;
        // CRYPT_NEWKEYSET makes a new container on each pass, so creating the container and
        // generating the key are both timed.
        TWCryptoHProv prov("VELM-bench-" + std::to_string(counter++), kCryptoProName, 75,
                           CRYPT_NEWKEYSET);
        prov.GenKey(AT_KEYEXCHANGE, 0);
        // The subject goes from attribute strings to an RDN text and then to an encoded name blob.
        const TWCryptoBlob subject = TWCertContext::StrToName(
            StringsToRDNStr({"CN=Иванов Иван", "O=ООО Ромашка", "C=RU"}), CERT_X500_NAME_STR);
        const TWCertAttribute attr = EncodeExtentions(
            {EncodeEnhKeyUsage(kX509Pkcs7Encoding, {"1.3.6.1.5.5.7.3.2", "1.2.643.2.2.34.6"})});
        const TBytes keyInfo = prov.ExportPublicKeyInfo(AT_KEYEXCHANGE, kX509Pkcs7Encoding);
        CRYPT_ATTRIBUTE rec = attr.Rec();
        CERT_REQUEST_INFO info{};
        info.Subject = subject.Blob();
        // The public key info points into keyInfo, so keyInfo must stay alive until the signing
        // call below has returned.
        info.SubjectPublicKeyInfo = *reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(keyInfo.data());
        info.cAttribute = 1;
        info.rgAttribute = &rec;
        // The field is a non-const char pointer, hence the const_cast on the literal.
        CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>("1.2.643.2.2.3"), {0, nullptr}};
        benchmark::DoNotOptimize(prov.SignAndEncodeCertificate(
            AT_KEYEXCHANGE, kX509Pkcs7Encoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, alg));
    }
}
BENCHMARK(BM_KeyAndRequest_Wrapper)->Unit(benchmark::kMicrosecond);

// The whole command: CSP lookup, container name, subject from the attribute list, key,
// request.
void BM_KeyAndRequest_CertRequestProc(benchmark::State& state) {
    // The key store and provider table must be set up before the command object looks up its CSP.
    Home();
    const TNameValueList attrs = {"CN=Иванов Иван", "O=ООО Ромашка", "C=RU"};
    for (auto _ : state) {
        TCertRequestResult result;
        // The key usages are passed as one comma-separated list, unlike the separate OIDs in the
        // wrapper benchmark.
        NewCertRequestProc()->GenerateRequest(attrs, "1.3.6.1.5.5.7.3.2,1.2.643.2.2.34.6", false,
                                              result);
        benchmark::DoNotOptimize(result.Data.data());
    }
}
BENCHMARK(BM_KeyAndRequest_CertRequestProc)->Unit(benchmark::kMicrosecond);

// The engine instance the wrappers loaded (a second load of the same library in one process
// is not supported by the engine).
ENGINE* PlainEngine() {
    // Opening a verify-only context makes the wrappers load the engine, and ENGINE_by_id then
    // returns that same instance. The context is dropped when the lambda ends, while the engine
    // pointer is kept in the static for the rest of the process.
    static ENGINE* engine = [] {
        Home();
        TWCryptoHProv verify("", kCryptoProName, 75, capi::CRYPT_VERIFYCONTEXT);
        return ENGINE_by_id("gost");
    }();
    return engine;
}

// The same work with OpenSSL's own request API; the key is written to a 0600 file in a new
// folder and flushed to disk like the key store does.
void BM_KeyAndRequest_OpenSsl(benchmark::State& state) {
    ENGINE* e = PlainEngine();
    const std::string folder = Home() + "/plain";
    // Gives each key a new folder name across repeated runs of this benchmark.
    static int counter = 0;
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, e);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "XA");
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);

        // A new folder per key with the key file flushed, and the folder flushed so that the
        // new entry survives a crash: what a key container needs at the least.
        const std::string dir = folder + "/c" + std::to_string(counter++);
        ::mkdir(dir.c_str(), 0700);
        const std::string path = dir + "/exchange.key";
        // open rather than fopen, so that the file is created with mode 0600.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FILE* file = ::fdopen(fd, "w");
        PEM_write_PKCS8PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
        // fflush moves the stdio buffer into the descriptor; without it fsync would find nothing
        // to write. fclose then closes fd as well.
        std::fflush(file);
        ::fsync(fd);
        std::fclose(file);
        // Syncing the folder itself makes the new entry durable, not just the file's contents.
        const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ::fsync(dirFd);
        ::close(dirFd);

        X509_REQ* req = X509_REQ_new();
        // Version value 0 is the only request version defined.
        X509_REQ_set_version(req, 0);
        X509_NAME* name = X509_REQ_get_subject_name(req);
        // A length of -1 means the text is NUL-terminated; loc -1 appends the entry, and set 0
        // puts it in a new RDN.
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Иванов Иван"), -1, -1,
                                   0);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("ООО Ромашка"), -1, -1,
                                   0);
        X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("RU"), -1, -1, 0);
        X509_REQ_set_pubkey(req, key);
        STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
        // With no configuration, X509V3_EXT_conf_nid parses the value text directly: a short name
        // and an OID in one list.
        sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage,
                                                         "clientAuth,1.2.643.2.2.34.6"));
        X509_REQ_add_extensions(req, exts);
        // X509_REQ_add_extensions stores its own encoding of the extensions, so the stack is still
        // the caller's to free.
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        // The digest comes from the engine, since this hash NID is provided by it.
        X509_REQ_sign(req, key, ENGINE_get_digest(e, NID_id_GostR3411_94));
        unsigned char* out = nullptr;
        // With out null, i2d allocates the buffer itself and returns the encoded length.
        benchmark::DoNotOptimize(i2d_X509_REQ(req, &out));
        OPENSSL_free(out);
        X509_REQ_free(req);
        EVP_PKEY_free(key);
    }
}
BENCHMARK(BM_KeyAndRequest_OpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which takes the --benchmark_* flags such as --benchmark_repetitions.
BENCHMARK_MAIN();

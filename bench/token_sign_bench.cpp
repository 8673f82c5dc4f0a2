// Sign of a 1 KB document (CAdES-BES) through the signing object and the crypto adapter library
// with a GOST R 34.10-2012 (256) key on the token stand-in, next to a key of the same kind in the
// software store, and the token's own signature alone (C_Sign through the backend, and OpenSSL's
// signature with the same key, which is the work the stand-in does inside C_Sign). The
// difference between the two Sign figures minus the token's own signing time is what the PKCS#11
// path adds: finding the certificate on the token and the PKCS#11 calls.
// Run from its folder (the adapter library is beside it):
//   build/quillhost/bench_token_sign [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quillhost/crypto/NCryptoCert.h"
#include "quillhost/crypto/NCryptoServ.h"
#include "quillhost/wcrypto/CApi.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/Pkcs11Tokens.h"
#include "quillhost/wcrypto/SoftKeyStore.h"
#include "tests/quillhost/TokenSupport.h"

namespace {

using namespace velm;
namespace fs = std::filesystem;

std::string gHome;

TBytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string OpenSsl() {
    return std::string("OPENSSL_CONF=/dev/null openssl ");
}

// A GOST R 34.10-2012 (256) key and a self-signed certificate for it, by the openssl command line.
void MakeKey(const std::string& name) {
    const std::string e = " -engine " + DefaultGostEnginePath() + " ";
    const std::string key = gHome + "/" + name + ".key";
    const std::string cmd = OpenSsl() + "genpkey" + e +
                            "-algorithm gost2012_256 -pkeyopt paramset:A -out " + key +
                            " 2>/dev/null && " + OpenSsl() + "req" + e + "-new -x509 -key " + key +
                            " -subj /CN=" + name + " -days 2 -outform DER -out " + gHome + "/" +
                            name + ".der 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        std::abort();
    }
}

const TBytes& Document() {
    static const TBytes data(1024, 0x5A);
    return data;
}

void SignWith(benchmark::State& state, const std::string& cert) {
    const TBytes der = ReadFile(gHome + "/" + cert + ".der");
    const TNameValueList params =
        SplitNameValueList("CADES_SIGN_TYPE=CADES_BES;HASH_ALG_ID=1.2.643.7.1.1.2.2");
    const ICryptoSignProcPtr signProc = NewSignProc(&params);
    for (auto _ : state) {
        const ICertificateInfoPtr info = CertificateInfoFromBytes(der);
        benchmark::DoNotOptimize(signProc->Sign(Document(), *info, true));
    }
}

void BM_SignSoftwareStore(benchmark::State& state) {
    SignWith(state, "soft");
}
BENCHMARK(BM_SignSoftwareStore)->Unit(benchmark::kMillisecond);

void BM_SignToken(benchmark::State& state) {
    SignWith(state, "token");
}
BENCHMARK(BM_SignToken)->Unit(benchmark::kMillisecond);

void BM_TokenSignHashOnly(benchmark::State& state) {
    const auto onToken = p11::FindCertificate(ReadFile(gHome + "/token.der"));
    const p11::Bytes hash(32, 0x11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p11::SignHash(onToken->Token, onToken->Id, hash));
    }
}
BENCHMARK(BM_TokenSignHashOnly)->Unit(benchmark::kMillisecond);

void BM_OpensslSignHashOnly(benchmark::State& state) {
    softkey::GostEngine();
    FILE* f = std::fopen((gHome + "/token.key").c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    const TBytes hash(32, 0x11);
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, softkey::GostEngine());
        unsigned char sig[128];
        std::size_t len = sizeof sig;
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_sign(ctx, sig, &len, hash.data(), hash.size());
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(len);
    }
    EVP_PKEY_free(key);
}
BENCHMARK(BM_OpensslSignHashOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/velm-tokenbench-XXXXXX";
    gHome = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", (gHome + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (gHome + "/config").c_str(), 1);
    ::setenv("VELM_P11TOKEN_DIR", (gHome + "/tokens").c_str(), 1);
    fs::create_directories(gHome + "/config/velm/quillhost");
    std::ofstream(gHome + "/config/velm/quillhost/providers.conf")
        << "[Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider]\nType=75\n"
           "Backend=softgost\n"
        << test::TokenProviderConfig("GOST token", test::TokenModulePath());
    softkey::GostEngine();
    MakeKey("soft");
    MakeKey("token");
    const TBytes softBytes = ReadFile(gHome + "/soft.key");
    const std::string softKey(softBytes.begin(), softBytes.end());
    softkey::ImportPrivateKey("bench-soft", capi::AT_KEYEXCHANGE, softKey, false);
    const TBytes softDer = ReadFile(gHome + "/soft.der");
    const std::string thumb = AddToCertStore("MY", softDer);
    SetCertKeyLink("MY", thumb,
                   TCertKeyLink{"bench-soft",
                                "Crypto-Pro GOST R 34.10-2001 Cryptographic Service "
                                "Provider",
                                75, capi::AT_KEYEXCHANGE});
    test::TTestToken token(gHome + "/tokens", 0, "Bench", "BENCH01", "1234");
    token.AddKeyPair(gHome + "/token.key", ReadFile(gHome + "/token.der"), {0x42});
    p11::TToken t = p11::ListTokens().at(0);
    if (p11::Login(t, "1234") != p11::TLoginResult::Ok) {
        std::abort();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    p11::LogoutAll();
    fs::remove_all(gHome);
    return 0;
}

// bench_qarnsign: signs one file through the crypto adapter library, as quillhost would, so that
// bench/cryptoadapter.sh can time it next to `openssl cms -sign` as whole processes.
//
//   bench_qarnsign FORMAT CERT.der DATA OUT [TSA-URL]
//
// FORMAT is pkcs7 (with the certificate), bes or xlong. Exit status 0 on success; the library's
// message on standard error otherwise. With QARNSIGN_REPEAT=N it signs N more times in the same
// process and prints the mean milliseconds of one signature.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/TextCase.h"
#include "quillhost/crypto/NCryptoQarnIntf.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"

namespace {

using namespace velm::qarn;

// A call context handed to every provider method: it collects the error code and an ASCII copy of
// the message, and it keeps each block the library asks for through Alloc until the context itself
// is destroyed. main makes a fresh one per call, so an error is always reported against the call
// that raised it.
class TContext final : public ICallContext {
  public:
    std::uint32_t AddRef() override { return ++FRefs; }
    std::uint32_t Release() override { return --FRefs; }  // on the stack
    const char16_t* SetOperation(const char16_t* op) override { return std::exchange(FOp, op); }
    const char16_t* GetOperation() override { return FOp; }
    void SetError(std::int32_t code, const char16_t* message) override {
        // A zero code would leave WasError false, so it is replaced by kUnknownErrorCode and Check
        // still sees the failure.
        FCode = code == 0 ? kUnknownErrorCode : code;
        for (const char16_t* p = message; p != nullptr && *p != 0; ++p) {
            FMessage += *p < 0x80 ? static_cast<char>(*p) : '?';  // enough for a bench tool
        }
    }
    void SetAbortError() override { FCode = kAbortErrorCode; }
    std::int32_t WasError() override { return FCode != 0; }
    // The size is multiplied in size_t, so 70000 × 70000 does not wrap at 32 bits. Each block is
    // its own vector, so later emplace_back calls move the vectors without moving their data, and
    // earlier pointers stay valid.
    void* Alloc(std::uint32_t count, std::uint32_t size) override {
        FBlocks.emplace_back(std::size_t(count) * size);
        return FBlocks.back().data();
    }
    // Any recorded error prints and ends the process with status 1, so main needs no error
    // branches. std::exit skips the destructors of main's locals, and so the final Release.
    void Check() const {
        if (FCode != 0) {
            std::cerr << "error " << FCode << ": " << FMessage << "\n";
            std::exit(1);
        }
    }

  private:
    // Starts at 1 for the owner on the stack.
    std::atomic<std::uint32_t> FRefs{1};
    const char16_t* FOp = nullptr;
    std::int32_t FCode = 0;
    std::string FMessage;
    std::vector<std::vector<std::uint8_t>> FBlocks;
};

// A callback with nothing to do: queries answer 0, and reports and notifications are dropped. Its
// reference count is constant because the one instance lives in main.
class TCallback final : public ICryptoCallback {
  public:
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    std::int32_t Query(void*, void*, void*, void*) override { return 0; }
    void Report(void*, void*, void*, void*, void*) override {}
    void Notify(void*) override {}
};

// Opening at the end makes tellg the file size. A missing file gives -1, which is clamped to 0, so
// the result is an empty vector.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(
        static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: bench_qarnsign pkcs7|bes|xlong CERT.der DATA OUT [TSA-URL]\n";
        return 2;
    }
    const std::string format = argv[1];
    // RTLD_NOW resolves every symbol at load, so a library with a missing import fails here rather
    // than in the middle of a signature.
    void* lib = dlopen(VELM_ADAPTER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::cerr << dlerror() << "\n";
        return 1;
    }
    auto create = reinterpret_cast<FN_CREATE_PROVIDER>(dlsym(lib, "CreateProvider"));
    TCallback callback;
    ICryptoProvider* provider = nullptr;
    {
        TContext ctx;
        // For bes and xlong, kVersionCades is ORed into the version. pkcs7 asks for the plain
        // interface version.
        create(&ctx, u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", &callback,
               kInterfaceVersion | (format == "pkcs7" ? 0 : kVersionCades), &provider);
        ctx.Check();
    }
    // Names and values go to the library as UTF-16, and each parameter gets its own context.
    auto set = [&](const std::string& name, const std::string& value) {
        TContext ctx;
        provider->SetParam(&ctx, velm::Utf8ToUtf16(name).c_str(), velm::Utf8ToUtf16(value).c_str());
        ctx.Check();
    };
    // Any format other than pkcs7 and xlong, including a misspelt one, signs as CADES_BES. Without
    // a sixth argument the time stamp server is empty.
    if (format == "pkcs7") {
        set("PKCS7_SIGN", "1");
    } else {
        set("CADES_SIGN_TYPE", format == "xlong" ? "CADES_X_LONG_TYPE_1" : "CADES_BES");
        set("CADES_TIME_STAMP_SERVER", argc > 5 ? argv[5] : "");
    }
    set("PKCS7_INCLUDE_CERTIFICATE", "1");
    const auto cert = ReadAll(argv[2]);
    // The issuer's RDN string and the serial number name the certificate both when it is added and
    // when it is used to sign.
    const velm::TWCertContext info(cert);
    const std::u16string issuer = velm::Utf8ToUtf16(info.GetIssuerRDNStr()),
                         serial = velm::Utf8ToUtf16(info.GetSerialNumber());
    {
        TContext ctx;
        provider->AddCertificate(&ctx, issuer.c_str(), serial.c_str(), cert.data(),
                                 static_cast<std::uint32_t>(cert.size()), 0, 0xFFFFFFFF, u"");
        ctx.Check();
    }
    const auto data = ReadAll(argv[3]);
    // QARNSIGN_REPEAT=N: N more signatures with the library loaded, as quillhost signs; their
    // mean wall time goes to standard output.
    const char* repeatText = std::getenv("QARNSIGN_REPEAT");
    // atoi gives 0 for text that is not a number. A negative value leaves one signature and no
    // timing, since the loop runs only for i = 0 and repeat > 0 fails.
    const int repeat = repeatText != nullptr ? std::atoi(repeatText) : 0;
    std::chrono::steady_clock::time_point start;
    // Iteration 0 writes the output file and is left out of the timing, because start is taken at
    // i == 1. With QARNSIGN_REPEAT=3 there are four signatures, and the last three are averaged.
    for (int i = 0; i <= repeat; ++i) {
        if (i == 1) {
            start = std::chrono::steady_clock::now();
        }
        TContext ctx;
        std::uint8_t* out = nullptr;
        std::uint32_t length = 0;
        provider->SignData(&ctx, data.data(), static_cast<std::uint32_t>(data.size()),
                           issuer.c_str(), serial.c_str(), 0, 0, &out, &length);
        ctx.Check();
        if (i == 0) {
            // The output is written while ctx is still alive, so a buffer the library allocated
            // through ctx.Alloc is still valid here.
            std::ofstream(argv[4], std::ios::binary)
                .write(reinterpret_cast<const char*>(out), length);
        }
    }
    if (repeat > 0) {
        const std::chrono::duration<double, std::milli> spent =
            std::chrono::steady_clock::now() - start;
        std::cout << spent.count() / repeat << "\n";
    }
    provider->Release();
    return 0;
}

/*
 * Loads the adapter library with dlopen, resolves its CreateProvider and ReleaseLibrary exports,
 * and wraps the provider it creates so tests can call it as the program does. Each provider call
 * gets a fresh TTestContext held by a TContextRef. The library records its error, operation and
 * allocations in that context, and Result copies them into a TCallResult before the reference is
 * dropped. All providers share one callback object whose queries return 0 and whose reports do
 * nothing. A TAdapterLibrary must outlive every TAdapterProvider made from it, because its
 * destructor calls the release export and unloads the code the providers run.
 */
#include "tests/quillhost/adapter/AdapterHarness.h"

#include <dlfcn.h>

#include <atomic>
#include <stdexcept>

#include "platform/TextCase.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"

namespace velm::test {
namespace {

// The program's call context, reduced to what the tests look at.
class TTestContext final : public qarn::ICallContext {
  public:
    // Starts at 1 for the TContextRef that created it; the library may add references of its own.
    std::uint32_t AddRef() override { return ++FRefs; }
    std::uint32_t Release() override {
        // The decremented value is kept in a local because the object may be deleted on the next
        // line and must not be read after that.
        const std::uint32_t left = --FRefs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // Only the pointer is stored. Result converts it later, so the library's string has to stay
    // valid until then.
    const char16_t* SetOperation(const char16_t* operation) override {
        const char16_t* old = FOperation;
        FOperation = operation;
        return old;
    }
    const char16_t* GetOperation() override { return FOperation; }
    void SetError(std::int32_t code, const char16_t* message) override {
        // A zero code is stored as kUnknownErrorCode, so a SetError call always makes WasError and
        // Ok() report a failure.
        FCode = code == 0 ? qarn::kUnknownErrorCode : code;
        FMessage = Utf16ToUtf8(message);
    }
    void SetAbortError() override { FCode = qarn::kAbortErrorCode; }
    std::int32_t WasError() override { return FCode != 0; }
    // Blocks belong to the context and are freed when its last reference goes. For count 0 it
    // returns null and records nothing.
    void* Alloc(std::uint32_t count, std::uint32_t size) override {
        if (count == 0) {
            return nullptr;
        }
        // The product is taken in size_t so two 32-bit factors cannot wrap. The trailing ()
        // zero-fills the block.
        FBlocks.emplace_back(new std::uint8_t[std::size_t(count) * size]());
        return FBlocks.back().get();
    }
    // Called while the TContextRef is still alive. The output is copied byte by byte because a
    // buffer from Alloc dies with the context.
    TCallResult Result(const std::uint8_t* out = nullptr, std::uint32_t length = 0) const {
        TCallResult r;
        r.code = FCode;
        r.message = FMessage;
        r.operation = Utf16ToUtf8(FOperation);
        if (out != nullptr) {
            r.output.assign(out, out + length);
        }
        return r;
    }

  private:
    ~TTestContext() = default;
    std::atomic<std::uint32_t> FRefs{1};
    const char16_t* FOperation = nullptr;
    std::int32_t FCode = 0;
    std::string FMessage;
    std::vector<std::unique_ptr<std::uint8_t[]>> FBlocks;
};

class TTestCallback final : public qarn::ICryptoCallback {
  public:
    std::uint32_t AddRef() override { return ++FRefs; }
    std::uint32_t Release() override { return --FRefs; }  // lives as long as the tests
    std::int32_t Query(void*, void*, void*, void*) override { return 0; }
    void Report(void*, void*, void*, void*, void*) override {}
    void Notify(void*) override {}

  private:
    std::atomic<std::uint32_t> FRefs{1};
};

TTestCallback gCallback;

struct TContextRef {
    // Each holder makes its own context with one reference. The destructor drops only that
    // reference, so a context the library also AddRef'd lives on.
    TTestContext* ctx = new TTestContext();
    ~TContextRef() { ctx->Release(); }
};

}  // namespace

TAdapterLibrary::TAdapterLibrary(const std::string& path) {
    // RTLD_NOW makes unresolved symbols fail here rather than at the first call. RTLD_LOCAL keeps
    // the library's symbols away from libraries loaded later.
    FHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (FHandle == nullptr) {
        throw std::runtime_error(dlerror());
    }
    FCreate = reinterpret_cast<FN_CREATE_PROVIDER>(dlsym(FHandle, "CreateProvider"));
    FRelease = reinterpret_cast<FN_RELEASE_LIBRARY>(dlsym(FHandle, "ReleaseLibrary"));
    if (FCreate == nullptr || FRelease == nullptr) {
        throw std::runtime_error("the adapter library lacks an export");
    }
}

TAdapterLibrary::~TAdapterLibrary() {
    // The release export has to run before dlclose, because after dlclose the function pointer no
    // longer points into loaded code.
    FRelease();
    dlclose(FHandle);
}

qarn::ICryptoProvider* TAdapterLibrary::CreateProvider(std::uint32_t version, TCallResult& result) {
    TContextRef ref;
    qarn::ICryptoProvider* provider = nullptr;
    // Every provider gets the same static gCallback and a provider name string together with the
    // caller's version word.
    FCreate(ref.ctx, u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", &gCallback,
            version, &provider);
    result = ref.ctx->Result();
    return provider;
}

TAdapterProvider::TAdapterProvider(TAdapterLibrary& library, std::uint32_t version) {
    TCallResult result;
    // The creation error is discarded here; callers find out about a failure only through Valid().
    FProvider = library.CreateProvider(version, result);
}

TAdapterProvider::~TAdapterProvider() {
    if (FProvider != nullptr) {
        FProvider->Release();
    }
}

TCallResult TAdapterProvider::SetParam(const std::string& name, const std::string& value) {
    TContextRef ref;
    FProvider->SetParam(ref.ctx, Utf8ToUtf16(name).c_str(), Utf8ToUtf16(value).c_str());
    return ref.ctx->Result();
}

TCallResult TAdapterProvider::Register(const Bytes& der, std::string issuer, std::string serial) {
    // An empty issuer means the issuer and serial are taken from the certificate itself. If the
    // bytes do not parse, placeholder texts are used so the library still gets the call and
    // reports its own error.
    if (issuer.empty()) {
        try {
            const TWCertContext cert(der);
            issuer = cert.GetIssuerRDNStr();
            serial = cert.GetSerialNumber();
        } catch (const std::exception&) {
            issuer = "CN=none";
            serial = "00";
        }
    }
    const std::u16string i = Utf8ToUtf16(issuer), s = Utf8ToUtf16(serial);
    {
        TContextRef ref;
        // A nonzero answer means the certificate is already known, so the first call's result is
        // returned and nothing is added.
        if (FProvider->HasCertificate(ref.ctx, i.c_str(), s.c_str(), 0, 0) != 0) {
            return ref.ctx->Result();
        }
    }
    TContextRef ref;
    FProvider->AddCertificate(ref.ctx, i.c_str(), s.c_str(), der.data(),
                              static_cast<std::uint32_t>(der.size()), 0, 0xFFFFFFFF, u"");
    return ref.ctx->Result();
}

TCallResult TAdapterProvider::Sign(const Bytes& der, const Bytes& data, bool hash) {
    // Unlike Register, this has no catch, so bytes that are not a certificate throw out to the
    // test.
    const TWCertContext cert(der);
    const std::u16string i = Utf8ToUtf16(cert.GetIssuerRDNStr()),
                         s = Utf8ToUtf16(cert.GetSerialNumber());
    TContextRef ref;
    std::uint8_t* out = nullptr;
    std::uint32_t length = 0;
    // SignHash and SignData share one signature, so a member-function pointer picks between them
    // and the single call below serves both.
    const auto call = hash ? &qarn::ICryptoProvider::SignHash : &qarn::ICryptoProvider::SignData;
    (FProvider->*call)(ref.ctx, data.data(), static_cast<std::uint32_t>(data.size()), i.c_str(),
                       s.c_str(), 0, 0, &out, &length);
    return ref.ctx->Result(out, length);
}

}  // namespace velm::test

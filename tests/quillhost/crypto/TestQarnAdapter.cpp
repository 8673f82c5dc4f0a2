// A tiny crypto adapter library for the binding's tests. It records every call in the file named
// by VELM_TEST_ADAPTER_LOG (one line per call) and fails where the test asks it to:
//
//   VELM_TEST_ADAPTER_FAIL       the call that fails: CreateProvider, SetParam, HasCertificate,
//                                AddCertificate, SignData or SignHash (SetParam:<NAME> for one
//                                parameter only)
//   VELM_TEST_ADAPTER_CODE       the error code (signed decimal), "abort" for SetAbortError, or
//                                "none": the call gives no result but records no error either
//   VELM_TEST_ADAPTER_TEXT       the error message; "%XXXX" stands for one UTF-16 unit
//   VELM_TEST_ADAPTER_OPERATION  the operation name it sets before failing
//   VELM_TEST_ADAPTER_OUTPUT     "foreign": the signature points outside the context's memory;
//                                "overlong": one byte more than was allocated
//   VELM_TEST_ADAPTER_KEEP_CONTEXTS  "1": keeps a reference to every context until the library
//                                is released
//
// A signature is the text "SIGNDATA:" or "SIGNHASH:" followed by the input bytes.
// Built without "ReleaseLibrary" (VELM_TEST_ADAPTER_NO_RELEASE) or without "CreateProvider"
// (VELM_TEST_ADAPTER_NO_CREATE) for the variants.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "quillhost/crypto/NCryptoQarnIntf.h"

namespace {

using namespace velm::qarn;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void Log(const std::string& line) {
    const std::string path = Env("VELM_TEST_ADAPTER_LOG");
    if (path.empty()) {
        return;
    }
    if (FILE* file = std::fopen(path.c_str(), "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

std::string Utf8(const char16_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        const char16_t c = *text;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 (up to three bytes per character) with %XXXX escapes to UTF-16.
std::u16string Utf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 4 < text.size()) {
            out += static_cast<char16_t>(std::strtoul(text.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 5;
        } else if (c < 0x80) {
            out += c;
            i += 1;
        } else if ((c & 0xE0) == 0xC0) {
            out += static_cast<char16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F));
            i += 2;
        } else {
            out += static_cast<char16_t>(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) |
                                         (text[i + 2] & 0x3F));
            i += 3;
        }
    }
    return out;
}

std::vector<ICallContext*>& KeptContexts() {
    static std::vector<ICallContext*> kept;
    return kept;
}

// Records the call, keeps the context when asked, and fails it when the test says so.
bool Fails(ICallContext* context, const std::string& call, const std::string& param = {}) {
    if (Env("VELM_TEST_ADAPTER_KEEP_CONTEXTS") == "1") {
        context->AddRef();
        KeptContexts().push_back(context);
    }
    const std::string fail = Env("VELM_TEST_ADAPTER_FAIL");
    if (fail != call && fail != call + ":" + param) {
        return false;
    }
    static std::u16string operation;  // alive for as long as the library is loaded
    operation = Utf16(Env("VELM_TEST_ADAPTER_OPERATION"));
    if (!operation.empty()) {
        context->SetOperation(operation.c_str());
    }
    const std::string code = Env("VELM_TEST_ADAPTER_CODE");
    if (code == "abort") {
        context->SetAbortError();
    } else if (code != "none") {
        const std::u16string text = Utf16(Env("VELM_TEST_ADAPTER_TEXT"));
        context->SetError(static_cast<std::int32_t>(std::strtoll(code.c_str(), nullptr, 10)),
                          text.c_str());
    }
    return true;
}

class TestProvider final : public ICryptoProvider {
  public:
    explicit TestProvider(ICryptoCallback* callback) : FCallback(callback) { FCallback->AddRef(); }
    std::uint32_t AddRef() override { return ++FRefs; }
    std::uint32_t Release() override {
        const std::uint32_t refs = --FRefs;
        if (refs == 0) {
            Log("ProviderReleased");
            FCallback->Release();
            delete this;
        }
        return refs;
    }
    void SetParam(ICallContext* context, const char16_t* name, const char16_t* value) override {
        Log("SetParam " + Utf8(name) + "=" + Utf8(value));
        Fails(context, "SetParam", Utf8(name));
    }
    void AddCertificate(ICallContext* context, const char16_t* issuer, const char16_t* serial,
                        const std::uint8_t*, std::uint32_t derLength, std::uint32_t reserved1,
                        std::uint32_t reserved2, const char16_t* reserved3) override {
        Log("AddCertificate " + Utf8(issuer) + "|" + Utf8(serial) + " " +
            std::to_string(derLength) + " " + std::to_string(reserved1) + " " +
            std::to_string(reserved2) + " [" + Utf8(reserved3) + "]");
        if (!Fails(context, "AddCertificate")) {
            FKnown.insert(Utf8(issuer) + "|" + Utf8(serial));
        }
    }
    std::int32_t HasCertificate(ICallContext* context, const char16_t* issuer,
                                const char16_t* serial, std::uint32_t, std::uint32_t) override {
        Log("HasCertificate " + Utf8(issuer) + "|" + Utf8(serial));
        if (Fails(context, "HasCertificate")) {
            return 0;
        }
        return FKnown.count(Utf8(issuer) + "|" + Utf8(serial)) != 0 ? 1 : 0;
    }
    void SignData(ICallContext* context, const std::uint8_t* data, std::uint32_t dataLength,
                  const char16_t* issuer, const char16_t* serial, std::uint32_t, std::uint32_t,
                  std::uint8_t** signature, std::uint32_t* signatureLength) override {
        Sign("SignData", "SIGNDATA:", context, data, dataLength, issuer, serial, signature,
             signatureLength);
    }
    void SignHash(ICallContext* context, const std::uint8_t* hash, std::uint32_t hashLength,
                  const char16_t* issuer, const char16_t* serial, std::uint32_t, std::uint32_t,
                  std::uint8_t** signature, std::uint32_t* signatureLength) override {
        Sign("SignHash", "SIGNHASH:", context, hash, hashLength, issuer, serial, signature,
             signatureLength);
    }

  private:
    void Sign(const std::string& call, const std::string& prefix, ICallContext* context,
              const std::uint8_t* data, std::uint32_t length, const char16_t* issuer,
              const char16_t* serial, std::uint8_t** signature, std::uint32_t* signatureLength) {
        Log(call + " " + std::to_string(length) + " " + Utf8(issuer) + "|" + Utf8(serial) +
            " callback " + std::to_string(FCallback->Query(nullptr, nullptr, nullptr, nullptr)));
        FCallback->Report(nullptr, nullptr, nullptr, nullptr, nullptr);
        FCallback->Notify(nullptr);
        if (Fails(context, call)) {
            return;
        }
        const std::uint32_t size = static_cast<std::uint32_t>(prefix.size()) + length;
        const std::string output = Env("VELM_TEST_ADAPTER_OUTPUT");
        if (output == "foreign") {
            static std::uint8_t foreign[16];
            *signature = foreign;
            *signatureLength = sizeof foreign;
            return;
        }
        auto* out = static_cast<std::uint8_t*>(context->Alloc(size, 1));
        std::memcpy(out, prefix.data(), prefix.size());
        if (length > 0) {
            std::memcpy(out + prefix.size(), data, length);
        }
        *signature = out;
        *signatureLength = output == "overlong" ? size + 1 : size;
    }

    std::uint32_t FRefs = 1;
    ICryptoCallback* FCallback;
    std::set<std::string> FKnown;
};

__attribute__((destructor)) void Unloaded() {
    Log("Unloaded");
}

}  // namespace

extern "C" {

#ifndef VELM_TEST_ADAPTER_NO_CREATE
__attribute__((visibility("default"))) void CreateProvider(ICallContext* context,
                                                           const char16_t* providerName,
                                                           ICryptoCallback* callback,
                                                           std::uint32_t version,
                                                           ICryptoProvider** provider) {
    static_assert(std::is_same_v<decltype(&CreateProvider), FN_CREATE_PROVIDER>);
    Log("CreateProvider " + Utf8(providerName) + " " + std::to_string(version));
    *provider = nullptr;
    if (!Fails(context, "CreateProvider")) {
        *provider = new TestProvider(callback);
    }
}
#else
__attribute__((visibility("default"))) void CreateProviderEx() {}
#endif

#ifndef VELM_TEST_ADAPTER_NO_RELEASE
__attribute__((visibility("default"))) void ReleaseLibrary() {
    Log("ReleaseLibrary");
    for (ICallContext* context : KeptContexts()) {
        context->Release();
    }
    KeptContexts().clear();
}
#endif
}

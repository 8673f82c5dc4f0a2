// The test side of the crypto adapter interface: loads the built library by its path and calls
// it with a call context and callback of the test, the way the program does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillhost/crypto/NCryptoQarnIntf.h"

namespace velm::test {

using Bytes = std::vector<std::uint8_t>;

// The outcome of one call: the error the library recorded (code 0: none) and the output.
struct TCallResult {
    std::int32_t code = 0;
    std::string message;
    std::string operation;
    Bytes output;
    bool Ok() const { return code == 0; }
};

class TAdapterLibrary {
  public:
    explicit TAdapterLibrary(const std::string& path);
    ~TAdapterLibrary();
    TAdapterLibrary(const TAdapterLibrary&) = delete;
    TAdapterLibrary& operator=(const TAdapterLibrary&) = delete;

    // A provider for the version word; null (and the error in `result`) on failure.
    qarn::ICryptoProvider* CreateProvider(std::uint32_t version, TCallResult& result);

  private:
    void* FHandle = nullptr;
    FN_CREATE_PROVIDER FCreate = nullptr;
    FN_RELEASE_LIBRARY FRelease = nullptr;
};

// A provider with the calls in the program's terms.
class TAdapterProvider {
  public:
    TAdapterProvider(TAdapterLibrary& library, std::uint32_t version);
    ~TAdapterProvider();
    TAdapterProvider(const TAdapterProvider&) = delete;
    TAdapterProvider& operator=(const TAdapterProvider&) = delete;

    TCallResult SetParam(const std::string& name, const std::string& value);
    // HasCertificate, then AddCertificate when unknown, with the issuer and serial texts of the
    // certificate (or the given ones).
    TCallResult Register(const Bytes& der, std::string issuer = {}, std::string serial = {});
    TCallResult Sign(const Bytes& der, const Bytes& data, bool hash);
    bool Valid() const { return FProvider != nullptr; }

  private:
    qarn::ICryptoProvider* FProvider = nullptr;
};

}  // namespace velm::test

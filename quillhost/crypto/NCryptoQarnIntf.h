// The binary interface between quillhost and the crypto adapter library
// ("QarnCryptoApiAdapter32" + the platform's library suffix, loaded from the program's folder).
//
// This is the one header that both sides include: the binding in quillhost/crypto and any
// adapter library (the one in quillhost/adapter among them). It is plain C++ with a fixed
// layout so that a library built by another compiler of the same platform ABI can implement it:
//
// - Interfaces are abstract classes with virtual functions only, in the slot order given here;
//   nothing is ever added in the middle. Objects are reference counted: `AddRef` and `Release`
//   as the first two slots, an object deletes itself when its count drops to zero. A pointer
//   handed across the boundary as an argument is borrowed for the call; a pointer handed out
//   through an out parameter carries one reference for the receiver.
// - Texts are zero-terminated UTF-16 (`char16_t`); a null text pointer means the empty text.
// - Byte blocks are pointer + 32-bit length. Memory that the library returns (signatures) is
//   always obtained from the call context's `Alloc` and lives as long as that context.
// - No exception crosses the boundary in either direction: every function is noexcept in effect.
//   The library reports failures only through the call context (`SetError`, `SetAbortError`);
//   the program answers callbacks without failing.
//
// Threads: the program uses one provider object from one thread at a time; a call context is
// used only during the call it was made for.
#pragma once

#include <cstdint>

namespace velm::qarn {

// Error code recorded when a library reports an error with code 0.
inline constexpr std::int32_t kUnknownErrorCode = 536871000;  // 0x20000058
// Error code of `SetAbortError`.
inline constexpr std::int32_t kAbortErrorCode = 536871001;  // 0x20000059
// The version word of "CreateProvider": the interface version, plus kVersionCades when the
// provider will make CAdES signatures.
inline constexpr std::uint32_t kInterfaceVersion = 102;
inline constexpr std::uint32_t kVersionCades = 0x40000000;

class IQarnUnknown {
  public:
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

  protected:
    ~IQarnUnknown() = default;
};

// Given by the program with every call: the library records errors in it and takes output
// memory from it.
class ICallContext : public IQarnUnknown {
  public:
    // Stores the operation name (the pointer, not a copy: the library keeps the text alive for
    // the call) and returns the previous one.
    virtual const char16_t* SetOperation(const char16_t* operation) = 0;
    virtual const char16_t* GetOperation() = 0;
    virtual void SetError(std::int32_t errorCode, const char16_t* errorMessage) = 0;
    virtual void SetAbortError() = 0;
    // Non-zero when an error (an abort included) was recorded.
    virtual std::int32_t WasError() = 0;
    // A zero-filled block of count × elementSize bytes, valid until the context is released;
    // null when count is 0 or the size overflows.
    virtual void* Alloc(std::uint32_t count, std::uint32_t elementSize) = 0;

  protected:
    ~ICallContext() = default;
};

// What the library asks the program through ICryptoCallback::Query with arg1 =
// kQueryUnlockedKey and arg2 pointing to this block (arg3 and arg4 null): the private key of a
// password-protected key container that the user unlocked for the signing under way. The library
// fills Size, Container and KeySpec; the program fills Key and KeyLength with the PKCS#8
// PrivateKeyInfo DER, which stays valid until the library's call (SignData, SignHash) returns.
// The library decodes it at once and keeps no copy beyond that call.
inline constexpr std::uintptr_t kQueryUnlockedKey = 0x564B4559;  // "VKEY"
struct TQueryUnlockedKey {
    std::uint32_t Size;     // sizeof(TQueryUnlockedKey)
    const char* Container;  // UTF-8, zero-terminated
    std::uint32_t KeySpec;  // 1 exchange, 2 signature
    const std::uint8_t* Key;
    std::uint32_t KeyLength;
};

// Given by the program when a provider is created; the library may call it during operations.
class ICryptoCallback : public IQarnUnknown {
  public:
    // arg1 = kQueryUnlockedKey: see TQueryUnlockedKey; returns 1 when the key was handed over,
    // 0 when the program has none unlocked. Any other query returns 0 without effect.
    virtual std::int32_t Query(void* arg1, void* arg2, void* arg3, void* arg4) = 0;
    // Without effect.
    virtual void Report(void* arg1, void* arg2, void* arg3, void* arg4, void* arg5) = 0;
    virtual void Notify(void* arg) = 0;

  protected:
    ~ICryptoCallback() = default;
};

// The library's signing provider for one CSP. The first argument of every operation is a fresh
// call context.
class ICryptoProvider : public IQarnUnknown {
  public:
    // Sets a named parameter that applies to later signatures.
    virtual void SetParam(ICallContext* context, const char16_t* name, const char16_t* value) = 0;
    // Makes a certificate known to the library. The program passes reserved1 = 0,
    // reserved2 = 0xFFFFFFFF and an empty reserved3.
    virtual void AddCertificate(ICallContext* context, const char16_t* issuer,
                                const char16_t* serial, const std::uint8_t* der,
                                std::uint32_t derLength, std::uint32_t reserved1,
                                std::uint32_t reserved2, const char16_t* reserved3) = 0;
    // Non-zero when the certificate with this issuer (X.500 text) and serial number (hex text)
    // is already known. The program passes 0 for both reserved values.
    virtual std::int32_t HasCertificate(ICallContext* context, const char16_t* issuer,
                                        const char16_t* serial, std::uint32_t reserved1,
                                        std::uint32_t reserved2) = 0;
    // The signature of the data with the key of the known certificate (issuer, serial). The
    // signature is written to memory from context->Alloc. Reserved values are 0.
    virtual void SignData(ICallContext* context, const std::uint8_t* data, std::uint32_t dataLength,
                          const char16_t* issuer, const char16_t* serial, std::uint32_t reserved1,
                          std::uint32_t reserved2, std::uint8_t** signature,
                          std::uint32_t* signatureLength) = 0;
    // As SignData, over a hash value computed by the caller.
    virtual void SignHash(ICallContext* context, const std::uint8_t* hash, std::uint32_t hashLength,
                          const char16_t* issuer, const char16_t* serial, std::uint32_t reserved1,
                          std::uint32_t reserved2, std::uint8_t** signature,
                          std::uint32_t* signatureLength) = 0;

  protected:
    ~ICryptoProvider() = default;
};

}  // namespace velm::qarn

extern "C" {
// "CreateProvider" (required): a new provider for the CSP named providerName, or an error in the
// context and a null provider.
using FN_CREATE_PROVIDER = void (*)(velm::qarn::ICallContext* context, const char16_t* providerName,
                                    velm::qarn::ICryptoCallback* callback, std::uint32_t version,
                                    velm::qarn::ICryptoProvider** provider);
// "ReleaseLibrary" (optional): called once just before the library is unloaded.
using FN_RELEASE_LIBRARY = void (*)();
}

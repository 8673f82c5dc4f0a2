// The program's side of the crypto adapter library (see NCryptoQarnIntf.h for the binary
// interface): loading and unloading the library, its provider objects, the call contexts through
// which it reports errors and hands out memory, and the base class of the signing object.
//
// Ownership: `IQarnCryptoLibrary` is shared (`std::shared_ptr`); the library stays loaded until
// the last holder (the signing objects made over it included) is gone. Objects of the binary
// interface are held through `TQarnRef`, which owns one reference. A `TQarnCryptoAdapter` releases
// its provider before its reference to the library, so that no library object outlives the code
// it lives in. Call contexts and callbacks are our own objects: the library may keep references
// to them, and they stay valid until it drops them, even after the library is unloaded.
//
// Threads: a library object may be shared between threads; an adapter (and the provider and
// contexts it makes) is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DynLibrary.h"
#include "platform/Exception.h"
#include "quillhost/crypto/NCryptoQarnIntf.h"
#include "quillhost/wcrypto/WCryptoUtils.h"

namespace velm {

// An error reported by the crypto adapter library.
class ECryptoProvException : public Exception {
  public:
    // ErrorCode 0.
    explicit ECryptoProvException(const std::string& message) : Exception(message) {}
    // "Ошибка криптографии. " + operation + CR LF + errorMessage.
    ECryptoProvException(const std::string& operation, const std::string& errorMessage,
                         std::int32_t errorCode)
        : Exception("Ошибка криптографии. " + operation + "\r\n" + errorMessage),
          FErrorCode(errorCode) {}
    std::int32_t ErrorCode() const { return FErrorCode; }
    // The text for the log: the message, CR LF, "ErrorCode: " and the code in signed decimal.
    std::string FullText() const {
        return Message() + "\r\nErrorCode: " + std::to_string(FErrorCode);
    }
    const char* ClassName() const override { return "ECryptoProvException"; }

  private:
    std::int32_t FErrorCode = 0;
};

// The texts of the binary interface are UTF-16; everything else in the program is UTF-8. These
// two are the only conversions between them. Invalid input (unpaired surrogates, broken UTF-8)
// becomes U+FFFD; a null text is the empty text.
std::u16string ToQarnText(std::string_view utf8);
std::string FromQarnText(const char16_t* text);

// One reference to an object of the binary interface.
template <class T>
class TQarnRef {
  public:
    TQarnRef() = default;
    // Takes over a reference the caller already holds (an out parameter of the library).
    static TQarnRef Adopt(T* object) {
        TQarnRef ref;
        ref.FObject = object;
        return ref;
    }
    // Adds a reference of its own.
    static TQarnRef Share(T* object) {
        if (object != nullptr) {
            object->AddRef();
        }
        return Adopt(object);
    }
    ~TQarnRef() { Reset(); }
    TQarnRef(const TQarnRef& other) : TQarnRef(Share(other.FObject)) {}
    TQarnRef& operator=(const TQarnRef& other) {
        if (this != &other) {
            TQarnRef copy(other);
            std::swap(FObject, copy.FObject);
        }
        return *this;
    }
    TQarnRef(TQarnRef&& other) noexcept : FObject(std::exchange(other.FObject, nullptr)) {}
    TQarnRef& operator=(TQarnRef&& other) noexcept {
        if (this != &other) {
            Reset();
            FObject = std::exchange(other.FObject, nullptr);
        }
        return *this;
    }
    void Reset() {
        if (T* object = std::exchange(FObject, nullptr)) {
            object->Release();
        }
    }
    T* Get() const { return FObject; }
    T* operator->() const { return FObject; }
    explicit operator bool() const { return FObject != nullptr; }

  private:
    T* FObject = nullptr;
};

// The context of one call into the library. The program makes a fresh one per call, keeps its
// own reference until it has examined it (`CheckCallContext`) and copied any output, and then
// drops it; memory from `Alloc` lives as long as the context.
class TCallContext final : public qarn::ICallContext {
  public:
    // A new context with one reference for the caller.
    static TQarnRef<TCallContext> New();

    std::uint32_t AddRef() noexcept override;
    std::uint32_t Release() noexcept override;
    const char16_t* SetOperation(const char16_t* operation) noexcept override;
    const char16_t* GetOperation() noexcept override;
    // Code 0 becomes 536871000 with " или ошибка в пути сертификации" appended; line breaks
    // (CR, LF, LF CR) become CR LF; E_INVALIDARG about "InitializeFromValue" gets the text about
    // a malformed usage OID.
    void SetError(std::int32_t errorCode, const char16_t* errorMessage) noexcept override;
    void SetAbortError() noexcept override;
    std::int32_t WasError() noexcept override;
    void* Alloc(std::uint32_t count, std::uint32_t elementSize) noexcept override;

    std::int32_t ErrorCode() const { return FErrorCode; }
    const std::string& ErrMsg() const { return FErrMsg; }
    bool IsAbortError() const { return FIsAbortError; }
    // The operation text as it was when the library set it (empty when never set).
    const std::string& OperationText() const { return FOperationText; }
    // True when [data, data + length) lies within one block of this context's `Alloc`.
    bool HoldsBlock(const void* data, std::uint32_t length) const;

  private:
    TCallContext() = default;
    ~TCallContext() = default;

    std::atomic<std::uint32_t> FRefCount{1};
    std::vector<std::unique_ptr<std::uint8_t[]>> FBlocks;
    std::vector<std::size_t> FBlockSizes;
    const char16_t* FOperation = nullptr;
    // Copied when set: the library's text need not outlive the call it was set in.
    std::string FOperationText;
    std::int32_t FErrorCode = 0;
    std::string FErrMsg;
    bool FIsAbortError = false;
};

// Fails with ECryptoProvException (operation text, message, code) when the context holds an
// error, aborts included.
void CheckCallContext(const TCallContext& context);

// The callback given to every provider; it answers without effect.
class TCryptoCallback final : public qarn::ICryptoCallback {
  public:
    static TQarnRef<TCryptoCallback> New();

    std::uint32_t AddRef() noexcept override;
    std::uint32_t Release() noexcept override;
    // Hands over unlocked keys (see NCryptoUnlockedKeys.h); nothing else.
    std::int32_t Query(void* arg1, void* arg2, void*, void*) noexcept override;
    void Report(void*, void*, void*, void*, void*) noexcept override {}
    void Notify(void*) noexcept override {}

  private:
    TCryptoCallback() = default;
    ~TCryptoCallback() = default;
    std::atomic<std::uint32_t> FRefCount{1};
};

class ICryptoSignProc;

class IQarnCryptoLibrary {
  public:
    virtual ~IQarnCryptoLibrary() = default;
    // A new provider of the library for a CSP. `format` 2 (CAdES) adds the CAdES bit to the
    // version word. Fails with ECryptoProvException when the library reports an error.
    virtual TQarnRef<qarn::ICryptoProvider> CreateProvider(const std::string& providerName,
                                                           int format,
                                                           qarn::ICryptoCallback* callback) = 0;
    // A new signing object over this library.
    virtual std::shared_ptr<ICryptoSignProc> CreateSignProc() = 0;
};

using IQarnCryptoLibraryPtr = std::shared_ptr<IQarnCryptoLibrary>;

// The loaded adapter library.
class TQarnCryptoLibrary final : public IQarnCryptoLibrary,
                                 public std::enable_shared_from_this<TQarnCryptoLibrary> {
  public:
    // Loads the library of that path and looks up "CreateProvider"; a missing file or export
    // fails with EOSError (126, 127) whose additional text is CR + the path. A library without
    // "CreateProvider" is released ("ReleaseLibrary") and unloaded again.
    explicit TQarnCryptoLibrary(const std::string& path);
    // Calls "ReleaseLibrary" when the library exports it, then unloads.
    ~TQarnCryptoLibrary() override;
    TQarnCryptoLibrary(const TQarnCryptoLibrary&) = delete;
    TQarnCryptoLibrary& operator=(const TQarnCryptoLibrary&) = delete;

    TQarnRef<qarn::ICryptoProvider> CreateProvider(const std::string& providerName, int format,
                                                   qarn::ICryptoCallback* callback) override;
    std::shared_ptr<ICryptoSignProc> CreateSignProc() override;

  private:
    // Calls the library's "ReleaseLibrary" when it exports one.
    void ReleaseLibrary();

    TDynLibrary FHandle;
    FN_CREATE_PROVIDER FCreateProviderProc = nullptr;
};

// The folder of the running program + "QarnCryptoApiAdapter32" + the library suffix.
std::string AdapterLibraryPath();
// Loads the adapter library beside the program.
IQarnCryptoLibraryPtr NewCryptoLibrary();

// The base of the signing object: one provider of the library at a time, made for a CSP name on
// first need and dropped when the name changes.
class TQarnCryptoAdapter {
  public:
    explicit TQarnCryptoAdapter(IQarnCryptoLibraryPtr lib);
    virtual ~TQarnCryptoAdapter();
    TQarnCryptoAdapter(const TQarnCryptoAdapter&) = delete;
    TQarnCryptoAdapter& operator=(const TQarnCryptoAdapter&) = delete;

    qarn::ICryptoProvider* Provider() const { return FProvider.Get(); }
    const std::string& ProviderName() const { return FProviderName; }

    // Makes the provider for `providerName` unless it exists for that name. `providerType` 0
    // means: the type of the installed CSP of that name, if any. A new provider is told its
    // "PROVIDER_TYPE" (when known) and "THREAD_COUNT" = "1".
    void EnsureProvider(const std::string& providerName, std::uint32_t providerType, int format);
    void ResetProvider();
    // Fails with ECryptoProvException when the library reports an error.
    void SetParam(const std::string& name, const std::string& value);
    // Makes sure the library knows the certificate; gives its issuer X.500 text and serial hex.
    void RegisterCertificate(const TBytes& der, std::string& issuer, std::string& serial);

  protected:
    // The provider, failing when none has been made.
    qarn::ICryptoProvider& RequireProvider() const;

  private:
    // Declared in this order so that the provider goes first and the library last.
    IQarnCryptoLibraryPtr FLib;
    TQarnRef<TCryptoCallback> FCryptoCallback;
    TQarnRef<qarn::ICryptoProvider> FProvider;
    std::string FProviderName;
};

}  // namespace velm

/*
 * Binds the program to the crypto adapter library. TQarnCryptoLibrary loads the library and
 * resolves CreateProvider, and TQarnCryptoAdapter keeps one provider per CSP name and configures
 * it. Every library call goes through a fresh TCallContext, which collects the error and owns any
 * output memory. After each call CheckCallContext turns a recorded error into an
 * ECryptoProvException, so failures surface as C++ exceptions only on the program's side.
 * TCryptoCallback is passed to every provider the adapter makes and answers only unlocked-key
 * queries from the registry.
 */
#include "quillhost/crypto/NCryptoQarnLib.h"

#include <limits>

#include "platform/Folders.h"
#include "platform/Names.h"
#include "platform/TextCase.h"
#include "quillhost/crypto/NCryptoCert.h"
#include "quillhost/crypto/NCryptoServ.h"
#include "quillhost/crypto/NCryptoUnlockedKeys.h"
#include "quillhost/wcrypto/WCryptoProv.h"

namespace velm {

using qarn::ICryptoProvider;

namespace {

// Compared with the recorded code after a cast to unsigned, since this HRESULT is negative as an
// int32.
constexpr std::uint32_t kE_INVALIDARG = 0x80070057;
constexpr char kUnknownErrorSuffix[] = " или ошибка в пути сертификации";
constexpr char kInvalidUsageOid[] =
    "Объектный идентификатор указанной области использования имеет неверный формат";

// CR, LF, CR LF and LF CR each become one CR LF.
std::string AdjustLineBreaks(std::string_view text) {
    std::string out;
    // A CR LF pair maps to two characters, so only lone breaks make the text grow; the 8 spare
    // bytes cover a few of them before the string must reallocate.
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // A break followed by its opposite partner is consumed as one: "\n\r" and "\r\n" each
            // yield one CR LF, while "\r\r" yields two, because the second CR is not the partner.
            const char pair = c == '\r' ? '\n' : '\r';
            if (i + 1 < text.size() && text[i + 1] == pair) {
                ++i;
            }
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Every call into the library: a fresh context of our own, the call, and the check.
template <class Call>
void CallLibrary(const Call& call) {
    const auto context = TCallContext::New();
    call(context.Get());
    // A library error becomes an ECryptoProvException here, and the context with all its Alloc
    // blocks is dropped when `context` leaves scope; CallLibrary therefore suits only calls with
    // no output memory, and Sign keeps its own context instead.
    CheckCallContext(*context.Get());
}

}  // namespace

std::u16string ToQarnText(std::string_view utf8) {
    return Utf8ToUtf16(utf8);
}

std::string FromQarnText(const char16_t* text) {
    return Utf16ToUtf8(text);
}

// ---- TCallContext ------------------------------------------------------------------------------

TQarnRef<TCallContext> TCallContext::New() {
    // Adopt, not Share: the count of 1 set by the constructor becomes the caller's reference, so a
    // fresh context has exactly one.
    return TQarnRef<TCallContext>::Adopt(new TCallContext());
}

std::uint32_t TCallContext::AddRef() noexcept {
    return ++FRefCount;
}

std::uint32_t TCallContext::Release() noexcept {
    // The test uses the value returned by the atomic decrement, so two threads releasing at once
    // cannot both see zero.
    const std::uint32_t count = --FRefCount;
    if (count == 0) {
        delete this;
    }
    return count;
}

const char16_t* TCallContext::SetOperation(const char16_t* operation) noexcept {
    const char16_t* previous = FOperation;
    // Only the pointer is kept for GetOperation; error messages use the UTF-8 copy.
    FOperation = operation;
    try {
        FOperationText = FromQarnText(operation);
    } catch (...) {  // out of memory: the message goes without the operation
        FOperationText.clear();
    }
    return previous;
}

const char16_t* TCallContext::GetOperation() noexcept {
    return FOperation;
}

void TCallContext::SetError(std::int32_t errorCode, const char16_t* errorMessage) noexcept {
    // A library code that is itself 536871000 also gets the suffix, since the check below reads
    // FErrorCode after the mapping.
    FErrorCode = errorCode == 0 ? qarn::kUnknownErrorCode : errorCode;
    try {
        FErrMsg = AdjustLineBreaks(FromQarnText(errorMessage));
        // The replacement runs before the suffix step and the two never combine, because
        // E_INVALIDARG is not kUnknownErrorCode.
        if (static_cast<std::uint32_t>(FErrorCode) == kE_INVALIDARG &&
            FErrMsg.find("InitializeFromValue") != std::string::npos) {
            FErrMsg = kInvalidUsageOid;
        }
        if (FErrorCode == qarn::kUnknownErrorCode) {
            FErrMsg += kUnknownErrorSuffix;
        }
    } catch (...) {  // out of memory: the code alone still fails the call
        FErrMsg.clear();
    }
}

void TCallContext::SetAbortError() noexcept {
    // Overwrites any earlier code and leaves FErrMsg as it was, empty unless SetError ran before,
    // so CheckCallContext reports code 536871001.
    FErrorCode = qarn::kAbortErrorCode;
    FIsAbortError = true;
}

std::int32_t TCallContext::WasError() noexcept {
    return FErrorCode != 0 ? 1 : 0;
}

void* TCallContext::Alloc(std::uint32_t count, std::uint32_t elementSize) noexcept {
    // A non-zero count with elementSize 0 passes on and gets a zero-length block that still has
    // its own non-null pointer.
    if (count == 0) {
        return nullptr;
    }
    // Multiplied in 64 bits so that, for example, 65536 × 65536 = 2^32 is rejected instead of
    // wrapping to 0.
    const std::uint64_t size = std::uint64_t{count} * elementSize;
    if (size > std::numeric_limits<std::size_t>::max() ||
        size > std::numeric_limits<std::uint32_t>::max()) {
        return nullptr;  // the library passes lengths as 32 bits; a larger block is its error
    }
    try {
        // Reserving first means the second push_back cannot throw, so FBlocks and FBlockSizes keep
        // the same length; a failed allocation or a failed first push_back leaves both unchanged,
        // and the unique_ptr frees the block.
        FBlockSizes.reserve(FBlockSizes.size() + 1);
        // The trailing () zero-fills the block, as the interface promises.
        FBlocks.push_back(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]()));
        FBlockSizes.push_back(static_cast<std::size_t>(size));
        return FBlocks.back().get();
    } catch (...) {
        return nullptr;
    }
}

bool TCallContext::HoldsBlock(const void* data, std::uint32_t length) const {
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    for (std::size_t i = 0; i < FBlocks.size(); ++i) {
        const auto start = reinterpret_cast<std::uintptr_t>(FBlocks[i].get());
        // The offset test runs first, so the subtraction in the length test never wraps; for a
        // 16-byte block at S, data at S+10 passes with length 6 and fails with length 7.
        if (address >= start && address - start <= FBlockSizes[i] &&
            length <= FBlockSizes[i] - (address - start)) {
            return true;
        }
    }
    return false;
}

void CheckCallContext(const TCallContext& context) {
    // Any non-zero code fails, aborts included, since SetAbortError sets the code as well.
    if (context.ErrorCode() != 0) {
        throw ECryptoProvException(context.OperationText(), context.ErrMsg(), context.ErrorCode());
    }
}

// ---- TCryptoCallback ---------------------------------------------------------------------------

TQarnRef<TCryptoCallback> TCryptoCallback::New() {
    return TQarnRef<TCryptoCallback>::Adopt(new TCryptoCallback());
}

std::uint32_t TCryptoCallback::AddRef() noexcept {
    return ++FRefCount;
}

std::int32_t TCryptoCallback::Query(void* arg1, void* arg2, void*, void*) noexcept {
    // The query kind travels as a pointer-sized integer in arg1; any other kind, or a missing
    // block, answers 0, so the library goes on without a key.
    if (reinterpret_cast<std::uintptr_t>(arg1) != qarn::kQueryUnlockedKey || arg2 == nullptr) {
        return 0;
    }
    auto* query = static_cast<qarn::TQueryUnlockedKey*>(arg2);
    // Size guards against a block shorter than this struct, so fields past its end are never
    // written.
    if (query->Size < sizeof(qarn::TQueryUnlockedKey) || query->Container == nullptr) {
        return 0;
    }
    try {
        // The registry keeps the key alive: an offer ends only after the signing call returns.
        const TUnlockedKey key = FindUnlockedKey(query->Container, query->KeySpec);
        if (!key) {
            return 0;
        }
        query->Key = reinterpret_cast<const std::uint8_t*>(key->Data());
        query->KeyLength = static_cast<std::uint32_t>(key->Size());
        return 1;
    } catch (...) {
        return 0;
    }
}

std::uint32_t TCryptoCallback::Release() noexcept {
    const std::uint32_t count = --FRefCount;
    if (count == 0) {
        delete this;
    }
    return count;
}

// ---- TQarnCryptoLibrary ------------------------------------------------------------------------

TQarnCryptoLibrary::TQarnCryptoLibrary(const std::string& path) : FHandle(path) {
    try {
        // If the export is missing, the catch below still calls ReleaseLibrary before rethrowing.
        FCreateProviderProc =
            reinterpret_cast<FN_CREATE_PROVIDER>(FHandle.RequiredSymbol("CreateProvider"));
    } catch (...) {
        ReleaseLibrary();  // a loaded library is always told before it goes
        throw;
    }
}

TQarnCryptoLibrary::~TQarnCryptoLibrary() {
    ReleaseLibrary();
}

void TQarnCryptoLibrary::ReleaseLibrary() {
    // Symbol, unlike RequiredSymbol, may give null, so a library without "ReleaseLibrary" is
    // unloaded without a call.
    if (const auto release =
            reinterpret_cast<FN_RELEASE_LIBRARY>(FHandle.Symbol("ReleaseLibrary"))) {
        release();
    }
}

TQarnRef<ICryptoProvider> TQarnCryptoLibrary::CreateProvider(const std::string& providerName,
                                                             int format,
                                                             qarn::ICryptoCallback* callback) {
    // Example: CAdES sends 102 + 0x40000000 = 0x40000066; every other format sends 102.
    std::uint32_t version = qarn::kInterfaceVersion;
    if (format == kSignFormatCades) {
        version += qarn::kVersionCades;
    }
    const std::u16string name = ToQarnText(providerName);
    ICryptoProvider* provider = nullptr;
    const auto context = TCallContext::New();
    FCreateProviderProc(context.Get(), name.c_str(), callback, version, &provider);
    // Taken over before the check, so that a provider handed out with an error is released.
    auto ref = TQarnRef<ICryptoProvider>::Adopt(provider);
    CheckCallContext(*context.Get());
    // A library that reports no error but leaves the out parameter null still fails here.
    if (!ref) {
        throw ECryptoProvException("The crypto adapter library made no provider for " +
                                   providerName);
    }
    return ref;
}

std::shared_ptr<ICryptoSignProc> TQarnCryptoLibrary::CreateSignProc() {
    // shared_from_this needs this object to be owned by a shared_ptr, as NewCryptoLibrary makes
    // it; the signing object then keeps the library loaded.
    return std::make_shared<TQarnCryptoSignProc>(shared_from_this());
}

std::string AdapterLibraryPath() {
    const std::string exe = OwnExecutablePath();
    // When the path has no delimiter, rfind gives npos and npos + 1 wraps to 0, so the result is
    // the bare file name.
    return exe.substr(0, exe.rfind(kPathDelim) + 1) + LibraryFileName("QarnCryptoApiAdapter32");
}

IQarnCryptoLibraryPtr NewCryptoLibrary() {
    return std::make_shared<TQarnCryptoLibrary>(AdapterLibraryPath());
}

// ---- TQarnCryptoAdapter ------------------------------------------------------------------------

TQarnCryptoAdapter::TQarnCryptoAdapter(IQarnCryptoLibraryPtr lib)
    : FLib(std::move(lib)), FCryptoCallback(TCryptoCallback::New()) {}

TQarnCryptoAdapter::~TQarnCryptoAdapter() = default;

void TQarnCryptoAdapter::EnsureProvider(const std::string& providerName, std::uint32_t providerType,
                                        int format) {
    // After a name change the old provider is dropped and a new one is built below; the same name
    // with a live provider returns without resending parameters.
    if (FProviderName != providerName) {
        FProvider.Reset();
    }
    if (FProvider) {
        return;
    }
    // The name is stored before creation; if CreateProvider throws, FProvider stays empty, so the
    // next call with that name tries again.
    FProviderName = providerName;
    FProvider = FLib->CreateProvider(providerName, format, FCryptoCallback.Get());
    // When no installed CSP of that name is found, PROVIDER_TYPE is not sent at all.
    if (providerType == 0) {
        std::string installed;
        capi::DWORD type = 0;
        if (FindInstalledProvider({providerName}, installed, type)) {
            providerType = type;
        }
    }
    if (providerType != 0) {
        SetParam("PROVIDER_TYPE", std::to_string(providerType));
    }
    SetParam("THREAD_COUNT", "1");
}

void TQarnCryptoAdapter::ResetProvider() {
    FProvider.Reset();
}

ICryptoProvider& TQarnCryptoAdapter::RequireProvider() const {
    if (!FProvider) {
        throw ECryptoProvException("The crypto provider has not been created");
    }
    return *FProvider.Get();
}

void TQarnCryptoAdapter::SetParam(const std::string& name, const std::string& value) {
    ICryptoProvider& provider = RequireProvider();
    // The UTF-16 copies outlive the call, so the text pointers the library borrows stay valid
    // throughout it.
    const std::u16string n = ToQarnText(name), v = ToQarnText(value);
    CallLibrary([&](TCallContext* context) { provider.SetParam(context, n.c_str(), v.c_str()); });
}

// issuer and serial are filled before any library call, so they hold the certificate's values even
// when registration then fails.
void TQarnCryptoAdapter::RegisterCertificate(const TBytes& der, std::string& issuer,
                                             std::string& serial) {
    ICryptoProvider& provider = RequireProvider();
    const ICertificateInfoPtr info = CertificateInfoFromBytes(der);
    issuer = info->IssuerRDNStr();
    serial = info->SerialNumber();
    const std::u16string i = ToQarnText(issuer), s = ToQarnText(serial);
    // Asked first so that a certificate the provider already knows is not added again.
    std::int32_t known = 0;
    CallLibrary([&](TCallContext* context) {
        known = provider.HasCertificate(context, i.c_str(), s.c_str(), 0, 0);
    });
    if (known == 0) {
        // Checked before the cast that narrows the length to 32 bits.
        if (der.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw ECryptoProvException("The certificate is too large");
        }
        CallLibrary([&](TCallContext* context) {
            provider.AddCertificate(context, i.c_str(), s.c_str(), der.data(),
                                    static_cast<std::uint32_t>(der.size()), 0, 0xFFFFFFFF, u"");
        });
    }
}

}  // namespace velm

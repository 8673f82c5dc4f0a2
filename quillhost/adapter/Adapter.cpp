// The crypto adapter library: the exports "CreateProvider" and "ReleaseLibrary" and the provider
// object of NCryptoQarnIntf.h. Every call runs behind one boundary (Call) that turns any failure
// into an error of the call context; nothing else leaves the library.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/Exception.h"
#include "platform/TextCase.h"
#include "quillhost/adapter/Cms.h"
#include "quillhost/adapter/XLong.h"
#include "quillhost/crypto/NCryptoQarnIntf.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/Pkcs11Tokens.h"
#include "quillhost/wcrypto/SoftKeyStore.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"

#define VELM_EXPORT extern "C" __attribute__((visibility("default")))

namespace velm::adapter {
namespace {

// Runs one call of the interface: the operation name for the program's message, then the body;
// every failure becomes the context's error.
template <class Body>
void Call(qarn::ICallContext* context, const char16_t* operation, const Body& body) {
    if (context == nullptr) {
        return;  // nowhere to report anything, so nothing is done
    }
    context->SetOperation(operation);
    std::int32_t errorCode = 0;
    std::string message;
    try {
        body();
        return;
    } catch (const TAdapterError& e) {
        errorCode = e.code;
        message = e.message;
    } catch (const EOSError& e) {
        errorCode = e.ErrorCode();
        message = e.Message();
    } catch (const Exception& e) {
        errorCode = static_cast<std::int32_t>(code::kFail);
        message = e.Message();
    } catch (const std::bad_alloc&) {
        errorCode = static_cast<std::int32_t>(code::kOutOfMemory);
        message = "Недостаточно памяти";
    } catch (...) {
        errorCode = static_cast<std::int32_t>(code::kFail);
        message = "Внутренняя ошибка библиотеки подписи";
    }
    try {
        context->SetError(errorCode, Utf8ToUtf16(message).c_str());
    } catch (...) {
        context->SetError(errorCode, u"Внутренняя ошибка библиотеки подписи");
    }
}

std::uint32_t Decimal(const std::string& name, const std::string& value, std::uint32_t min) {
    char* end = nullptr;
    const unsigned long n = value.empty() ? 0 : std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != 0 || n < min || n > 0x7FFFFFFF || value[0] == '-') {
        Fail(code::kInvalidArg, "Неверное значение параметра " + name + ": \"" + value + "\"");
    }
    return static_cast<std::uint32_t>(n);
}

// Keys read from the key store, by certificate: reading and decoding a key file for every
// signature would cost more than the signature. Held until the program unloads the library
// ("ReleaseLibrary"). The cache is made after OpenSSL is set up (a key needs the engine), so its
// destructor runs before OpenSSL's own clean-up at exit, and at unloading.
class TKeyCache {
  public:
    EVP_PKEY* Find(const Bytes& cert) {
        std::lock_guard lock(FMutex);
        const auto it = FKeys.find(cert);
        if (it == FKeys.end()) {
            return nullptr;
        }
        EVP_PKEY_up_ref(it->second);
        return it->second;
    }
    void Put(const Bytes& cert, EVP_PKEY* key) {
        std::lock_guard lock(FMutex);
        EVP_PKEY_up_ref(key);
        if (auto [it, added] = FKeys.emplace(cert, key); !added) {
            EVP_PKEY_free(it->second);
            it->second = key;
        }
    }
    ~TKeyCache() { Clear(); }
    void Clear() {
        std::lock_guard lock(FMutex);
        for (auto& [cert, key] : FKeys) {
            EVP_PKEY_free(key);
        }
        FKeys.clear();
    }

  private:
    std::mutex FMutex;
    std::map<Bytes, EVP_PKEY*> FKeys;  // guarded by FMutex
};

TKeyCache& KeyCache() {
    static TKeyCache cache;
    return cache;
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string DescribeCertificate(const Bytes& cert) {
    try {
        TWCertContext ctx(cert);
        return "\"" + ctx.GetSubjectName() + "\" (серийный номер " + ctx.GetSerialNumber() + ")";
    } catch (const Exception&) {
        return "(серийный номер неизвестен)";
    }
}

// The unlocked key of a password-protected container, asked of the program that loaded us (the
// user answered its question); null when it has none.
PKeyPtr AskUnlockedKey(qarn::ICryptoCallback* callback, const TCertKeyLink& link) {
    PKeyPtr key(nullptr, EVP_PKEY_free);
    if (callback == nullptr) {
        return key;
    }
    qarn::TQueryUnlockedKey query{sizeof(qarn::TQueryUnlockedKey), link.Container.c_str(),
                                  link.KeySpec, nullptr, 0};
    if (callback->Query(reinterpret_cast<void*>(qarn::kQueryUnlockedKey), &query, nullptr,
                        nullptr) != 1 ||
        query.Key == nullptr) {
        return key;
    }
    const auto* p = query.Key;
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(query.KeyLength)));
    return key;
}

// The private key of a certificate: the container that the store links to it, else the first
// container of the user that holds its key. The key of a password-protected container comes
// from the program (unlocked for this signing) and is never kept here.
PKeyPtr FindPrivateKey(const Bytes& cert, ENGINE*& engine, qarn::ICryptoCallback* callback) {
    std::optional<TCertKeyLink> link;
    for (const auto& stored : ReadCertStore("MY")) {
        if (stored.Der == cert) {
            link = stored.Link;
        }
    }
    if (link && !LinkHoldsKey(*link, cert)) {
        link.reset();  // a stale link; the key may have been put in another container
    }
    if (!link) {
        link = FindKeyContainerFor(cert);
    }
    if (!link) {
        Fail(code::kNoKey, "Не найден закрытый ключ сертификата " + DescribeCertificate(cert) +
                               ": ни один контейнер ключей пользователя не содержит его");
    }
    const std::string enginePath = softkey::EnginePathOf(link->Provider);
    engine = softkey::GostEngine(enginePath);
    const bool locked = softkey::IsKeyEncrypted(link->Container, link->KeySpec);
    if (!locked) {
        if (EVP_PKEY* cached = KeyCache().Find(cert)) {
            return PKeyPtr(cached, EVP_PKEY_free);
        }
    }
    PKeyPtr key(nullptr, EVP_PKEY_free);
    try {
        if (locked) {
            key = AskUnlockedKey(callback, *link);
            if (!key) {
                Fail(code::kPasswordNotGiven,
                     "Контейнер \"" + link->Container + "\" защищён паролем, а пароль не введён");
            }
        } else {
            key.reset(softkey::LoadPrivateKey(link->Container, link->KeySpec, enginePath));
        }
    } catch (const EOSError& e) {
        Fail(static_cast<std::uint32_t>(e.ErrorCode()),
             "Не удалось прочитать закрытый ключ из контейнера \"" + link->Container +
                 "\": " + e.Message());
    }
    // The public line of a key file is trusted by the lookup; the key itself must agree.
    const auto* p = cert.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        d2i_X509(nullptr, &p, static_cast<long>(cert.size())), X509_free);
    if (!x509 || EVP_PKEY_eq(X509_get0_pubkey(x509.get()), key.get()) != 1) {
        Fail(code::kBadKeyset, "Закрытый ключ в контейнере \"" + link->Container +
                                   "\" не соответствует сертификату " + DescribeCertificate(cert));
    }
    if (!locked) {
        KeyCache().Put(cert, key.get());
    }
    return key;
}

class TCryptoProvider final : public qarn::ICryptoProvider {
  public:
    // The CSP name does not choose anything: the key of a certificate is found through the
    // user's store and key containers, whatever CSP the program derived.
    TCryptoProvider(bool cades, qarn::ICryptoCallback* callback)
        : FCadesVersion(cades), FCallback(callback) {
        if (FCallback != nullptr) {
            FCallback->AddRef();
        }
    }

    std::uint32_t AddRef() override { return ++FRefs; }
    std::uint32_t Release() override {
        const std::uint32_t left = --FRefs;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    void SetParam(qarn::ICallContext* context, const char16_t* name,
                  const char16_t* value) override {
        Call(context, u"SetParam", [&] { Set(Utf16ToUtf8(name), Utf16ToUtf8(value)); });
    }

    void AddCertificate(qarn::ICallContext* context, const char16_t* issuer, const char16_t* serial,
                        const std::uint8_t* der, std::uint32_t derLength, std::uint32_t,
                        std::uint32_t, const char16_t*) override {
        Call(context, u"AddCertificate", [&] {
            if (der == nullptr || derLength == 0) {
                Fail(code::kInvalidArg, "Не переданы данные сертификата");
            }
            Bytes cert(der, der + derLength);
            SplitCertificate(cert);
            // The names the program uses for the certificate must be the certificate's own, or
            // a later signature would pick the wrong one.
            const TWCertContext ctx(cert);
            const std::string issuerText = Utf16ToUtf8(issuer), serialText = Utf16ToUtf8(serial);
            if (ctx.GetIssuerRDNStr() != issuerText || ctx.GetSerialNumber() != serialText) {
                Fail(code::kInvalidArg,
                     "Издатель или серийный номер не соответствуют сертификату: " + issuerText +
                         ", " + serialText);
            }
            FCertificates[{issuerText, serialText}] = std::move(cert);
        });
    }

    std::int32_t HasCertificate(qarn::ICallContext* context, const char16_t* issuer,
                                const char16_t* serial, std::uint32_t, std::uint32_t) override {
        std::int32_t known = 0;
        Call(context, u"HasCertificate", [&] {
            known = FCertificates.count({Utf16ToUtf8(issuer), Utf16ToUtf8(serial)}) != 0 ? 1 : 0;
        });
        return known;
    }

    void SignData(qarn::ICallContext* context, const std::uint8_t* data, std::uint32_t dataLength,
                  const char16_t* issuer, const char16_t* serial, std::uint32_t, std::uint32_t,
                  std::uint8_t** signature, std::uint32_t* signatureLength) override {
        Call(context, u"SignData", [&] {
            Sign(context, View(data, data == nullptr ? 0 : dataLength), dataLength, false, issuer,
                 serial, signature, signatureLength);
        });
    }

    void SignHash(qarn::ICallContext* context, const std::uint8_t* hash, std::uint32_t hashLength,
                  const char16_t* issuer, const char16_t* serial, std::uint32_t, std::uint32_t,
                  std::uint8_t** signature, std::uint32_t* signatureLength) override {
        Call(context, u"SignHash", [&] {
            Sign(context, View(hash, hash == nullptr ? 0 : hashLength), hashLength, true, issuer,
                 serial, signature, signatureLength);
        });
    }

  private:
    ~TCryptoProvider() {
        if (FCallback != nullptr) {
            FCallback->Release();
        }
    }

    void Set(const std::string& name, const std::string& value) {
        if (name == "PKCS7_SIGN" || name == "PKCS7_INCLUDE_CERTIFICATE") {
            if (value != "0" && value != "1") {
                Fail(code::kInvalidArg,
                     "Неверное значение параметра " + name + ": \"" + value + "\"");
            }
            // Without a CAdES type every signature is PKCS#7, so "PKCS7_SIGN" only is checked.
            if (name == "PKCS7_INCLUDE_CERTIFICATE") {
                FIncludeCertificate = value == "1";
            }
        } else if (name == "CADES_SIGN_TYPE") {
            if (value.empty()) {
                FCadesType.reset();
            } else if (value == "CADES_BES") {
                FCadesType = TSignFormat::CadesBes;
            } else if (value == "CADES_X_LONG_TYPE_1") {
                FCadesType = TSignFormat::CadesXLongType1;
            } else {
                Fail(code::kInvalidArg, "Неизвестный тип подписи CAdES: \"" + value + "\"");
            }
        } else if (name == "CADES_TIME_STAMP_SERVER") {
            FTimeStampServer = value;
        } else if (name == "HASH_ALG_ID") {
            if (!value.empty() && !IsKnownDigest(value)) {
                Fail(code::kBadAlgId, "Неизвестный алгоритм хэширования: \"" + value + "\"");
            }
            FHashAlgId = value;
        } else if (name == "PROVIDER_TYPE") {
            Decimal(name, value, 0);  // the key store of the certificate decides the provider
        } else if (name == "THREAD_COUNT") {
            Decimal(name, value, 1);  // signatures are made on the calling thread
        } else if (name == "HTTP_CONNECT_TIMEOUT_MS") {
            FLimits.connectTimeoutMs = Decimal(name, value, 1);
        } else if (name == "HTTP_TIMEOUT_MS") {
            FLimits.timeoutMs = Decimal(name, value, 1);
        } else {
            Fail(code::kInvalidArg, "Неизвестный параметр: \"" + name + "\"");
        }
    }

    TSignFormat Format() const {
        if (FCadesType) {
            return *FCadesType;
        }
        return FCadesVersion ? TSignFormat::CadesBes : TSignFormat::Pkcs7;
    }

    void Sign(qarn::ICallContext* context, View input, std::uint32_t inputLength, bool isHash,
              const char16_t* issuer, const char16_t* serial, std::uint8_t** signature,
              std::uint32_t* signatureLength) {
        if (signature == nullptr || signatureLength == nullptr) {
            Fail(code::kInvalidArg, "Не передано место для подписи");
        }
        *signature = nullptr;
        *signatureLength = 0;
        if (input.data() == nullptr && inputLength != 0) {
            Fail(code::kInvalidArg, "Не переданы данные для подписи");
        }
        const auto it = FCertificates.find({Utf16ToUtf8(issuer), Utf16ToUtf8(serial)});
        if (it == FCertificates.end()) {
            Fail(code::kNotFound, "Сертификат не зарегистрирован: " + Utf16ToUtf8(issuer) +
                                      ", серийный номер " + Utf16ToUtf8(serial));
        }
        TSigner signer;
        signer.certificate = it->second;
        signer.alg = &AlgorithmOfKey(SplitCertificate(signer.certificate).keyOid);
        if (!FHashAlgId.empty() && FHashAlgId != signer.alg->digestOid) {
            Fail(code::kBadAlgId, "Алгоритм хэширования " + FHashAlgId +
                                      " не подходит к ключу сертификата (" + signer.alg->name +
                                      "); для этого ключа нужен " + signer.alg->digestOid);
        }
        const TSignFormat format = Format();
        if (format == TSignFormat::CadesXLongType1 && FTimeStampServer.empty()) {
            Fail(code::kInvalidArg,
                 "Не задан адрес сервера штампов времени (CADES_TIME_STAMP_SERVER)");
        }
        if (isHash && input.size() != signer.alg->digestSize) {
            Fail(code::kBadHash, "Неверная длина значения хэша: " + std::to_string(input.size()) +
                                     " байт, для " + signer.alg->digestOid + " нужно " +
                                     std::to_string(signer.alg->digestSize));
        }
        PKeyPtr key(nullptr, EVP_PKEY_free);
        try {
            key = FindPrivateKey(signer.certificate, signer.engine, FCallback);
            signer.key = key.get();
        } catch (const TAdapterError& e) {
            // Not in the software store: a token present now that holds the certificate with
            // its key signs the hash value; the program has logged it in.
            const auto onToken = e.code == static_cast<std::int32_t>(code::kNoKey)
                                     ? p11::FindCertificate(signer.certificate)
                                     : std::nullopt;
            if (!onToken) {
                throw;
            }
            signer.engine = softkey::GostEngine();
            signer.signHash = [token = onToken->Token, id = onToken->Id](View hash) {
                return p11::SignHash(token, id, Bytes(hash.begin(), hash.end()));
            };
        }
        const Bytes digest = isHash ? Bytes(input.begin(), input.end())
                                    : TDigest::Of(signer.engine, *signer.alg, input);
        const bool cades = format != TSignFormat::Pkcs7;
        const std::time_t now = std::time(nullptr);
        TSignerInfo info = SignDigest(signer, digest, cades, now);
        if (format == TSignFormat::CadesXLongType1) {
            AddXLongType1(signer, info, FTimeStampServer, FLimits, now);
        }
        const Bytes cms = EncodeSignedData(signer, info, cades || FIncludeCertificate);
        auto* out =
            static_cast<std::uint8_t*>(context->Alloc(static_cast<std::uint32_t>(cms.size()), 1));
        if (out == nullptr || cms.size() > 0xFFFFFFFFu) {
            Fail(code::kOutOfMemory, "Недостаточно памяти для подписи");
        }
        std::copy(cms.begin(), cms.end(), out);
        *signature = out;
        *signatureLength = static_cast<std::uint32_t>(cms.size());
    }

    std::atomic<std::uint32_t> FRefs{1};
    const bool FCadesVersion;
    qarn::ICryptoCallback* const FCallback;
    bool FIncludeCertificate = false;
    std::optional<TSignFormat> FCadesType;
    std::string FTimeStampServer;
    std::string FHashAlgId;
    TNetworkLimits FLimits;
    std::map<std::pair<std::string, std::string>, Bytes> FCertificates;
};

}  // namespace
}  // namespace velm::adapter

VELM_EXPORT void CreateProvider(velm::qarn::ICallContext* context, const char16_t* /*providerName*/,
                                velm::qarn::ICryptoCallback* callback, std::uint32_t version,
                                velm::qarn::ICryptoProvider** provider) {
    using namespace velm::adapter;
    if (provider != nullptr) {
        *provider = nullptr;
    }
    Call(context, u"CreateProvider", [&] {
        if (provider == nullptr) {
            Fail(code::kInvalidArg, "Не передано место для объекта провайдера");
        }
        if ((version & ~velm::qarn::kVersionCades) != velm::qarn::kInterfaceVersion) {
            Fail(code::kInvalidArg, "Неподдерживаемая версия интерфейса: " +
                                        std::to_string(version & ~velm::qarn::kVersionCades));
        }
        *provider = new TCryptoProvider((version & velm::qarn::kVersionCades) != 0, callback);
    });
}

VELM_EXPORT void ReleaseLibrary() {
    velm::adapter::KeyCache().Clear();
}

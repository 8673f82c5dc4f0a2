/*
 * Makes a key pair in a fresh key container and the signed certificate request for it.
 * `CreateKeyAndRequest` does the work for both public entry points: it names the container,
 * generates the exchange key, optionally adds an extended key usage extension, and signs the
 * request info. Generation takes its subject from attribute text, while renewal reuses the raw
 * subject and usages of an existing certificate and the provider of its issuer's signing tool. Any
 * failure after the container exists deletes it before the error is rethrown, and
 * `RemoveRequestKeyContainer` deletes only containers whose names carry this file's prefix.
 */
#include "quillhost/crypto/NCryptoCertReq.h"

#include <openssl/rand.h>

#include "platform/Exception.h"
#include "quillhost/crypto/NCryptoServ.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"
#include "quillhost/wcrypto/WCryptoProv.h"

namespace velm {

using namespace capi;

namespace {

constexpr char kContainerPrefix[] = "VELM-";
constexpr char kRequestSignatureAlgorithm[] = "1.2.643.2.2.3";  // GOST R 34.11-94 + 34.10-2001

// The usage OIDs of the text: cut at every ";" and ","; empty items stay.
std::vector<std::string> SplitUsages(const std::string& text) {
    // The list starts with one empty item, so "" gives [""] and "a;;b" gives ["a", "", "b"].
    std::vector<std::string> items(1);
    for (const char c : text) {
        if (c == ';' || c == ',') {
            items.emplace_back();
        } else {
            items.back() += c;
        }
    }
    return items;
}

// Removes a container that a failed request left behind; a removal that fails changes nothing
// about the error the caller gets.
void RemoveContainer(const std::string& container, const std::string& providerName,
                     DWORD providerType) {
    HCRYPTPROV none = 0;
    // The deletion call may overwrite the thread's last error, so the error of the original
    // failure is saved and restored around it; the deletion's own result is ignored.
    const DWORD lastError = GetLastError();
    CryptAcquireContext(&none, container.c_str(), providerName.c_str(), providerType,
                        CRYPT_DELETEKEYSET);
    SetLastError(lastError);
}

TCertRequestResult CreateKeyAndRequest(const std::string& providerName, DWORD providerType,
                                       const std::string& enhancedKeyUsage, const TBytes& subject,
                                       bool exportable, const TSecret* password) {
    TCertRequestResult result;
    result.KeyContainerName = NewKeyContainerName();
    // `CRYPT_NEWKEYSET` creates the container, so it exists from here on, which is why the rest of
    // the work runs inside the try block that removes it again.
    auto prov = std::make_unique<TWCryptoHProv>(result.KeyContainerName, providerName, providerType,
                                                CRYPT_NEWKEYSET);
    try {
        if (password != nullptr) {
            // The password is set before `GenKey` so that the new key is stored under it.
            prov->SetKeyPassword(AT_KEYEXCHANGE, *password);
        }
        prov->GenKey(AT_KEYEXCHANGE, exportable ? CRYPT_EXPORTABLE : 0);

        // `attributes` stays in scope until signing because `records` is built from it and passed
        // into `info`.
        std::vector<TWCertAttribute> attributes;
        if (!enhancedKeyUsage.empty()) {
            attributes.push_back(EncodeExtentions(
                {EncodeEnhKeyUsage(kX509Pkcs7Encoding, SplitUsages(enhancedKeyUsage))}));
        }
        std::vector<CRYPT_ATTRIBUTE> records;
        for (const auto& attribute : attributes) {
            records.push_back(attribute.Rec());
        }

        const TBytes keyInfo = prov->ExportPublicKeyInfo(AT_KEYEXCHANGE, kX509Pkcs7Encoding);
        CERT_REQUEST_INFO info{};
        info.dwVersion = 0;
        info.Subject.cbData = static_cast<DWORD>(subject.size());
        info.Subject.pbData = const_cast<BYTE*>(subject.data());
        // `info` only points at `subject` and `keyInfo`, which both outlive the signing call
        // below.
        info.SubjectPublicKeyInfo = *reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(keyInfo.data());
        info.cAttribute = static_cast<DWORD>(records.size());
        info.rgAttribute = records.empty() ? nullptr : records.data();

        CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<char*>(kRequestSignatureAlgorithm),
                                             {0, nullptr}};
        result.Data = prov->SignAndEncodeCertificate(
            AT_KEYEXCHANGE, kX509Pkcs7Encoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, algorithm);
    } catch (...) {
        // A container without a request is never used: nobody learns its name.
        prov.reset();
        RemoveContainer(result.KeyContainerName, providerName, providerType);
        throw;
    }
    return result;
}

class TCertRequestProc final : public ICertRequestProc {
  public:
    bool GenerateRequest(const TNameValueList& certAttrs, const std::string& enhancedKeyUsage,
                         bool exportable, TCertRequestResult& result,
                         const TSecret* password) override {
        std::string providerName;
        DWORD providerType = 0;
        // The first installed provider from the list is picked; if none is installed, this throws
        // before any container is made.
        CheckInstalledProvider(NewKeyProviderNames(), providerName, providerType);
        const TWCryptoBlob subject =
            TWCertContext::StrToName(StringsToRDNStr(certAttrs), CERT_X500_NAME_STR);
        result = CreateKeyAndRequest(providerName, providerType, enhancedKeyUsage, subject.Bytes(),
                                     exportable, password);
        return true;
    }

    bool RegenerateRequest(const TBytes& certDer, bool exportable, TCertRequestResult& result,
                           const TSecret* password) override {
        const TWCertContext certificate(certDer);
        std::string providerName;
        DWORD providerType = 0;
        CheckInstalledProvider(RenewalKeyProviderNames(certDer), providerName, providerType);
        // The subject is copied as encoded bytes, so the renewal request carries the exact name
        // encoding of the old certificate.
        const CERT_NAME_BLOB& subject = certificate.Context()->pCertInfo->Subject;
        result = CreateKeyAndRequest(providerName, providerType, certificate.GetEnhKeyUsage(),
                                     TBytes(subject.pbData, subject.pbData + subject.cbData),
                                     exportable, password);
        return true;
    }
};

}  // namespace

std::vector<std::string> NewKeyProviderNames() {
    return {kCryptoProName, kInfotecsName};
}

std::vector<std::string> RenewalKeyProviderNames(const TBytes& certDer) {
    return {ProviderNameBySignTool(TWCertContext(certDer).GetIssuerSignTool())};
}

ICertRequestProcPtr NewCertRequestProc() {
    return std::make_shared<TCertRequestProc>();
}

bool RemoveRequestKeyContainer(const std::string& container) {
    // The name is checked for the prefix before any provider is touched, so containers not created
    // by `NewKeyContainerName` are never deleted.
    if (!container.starts_with(kContainerPrefix)) {
        return false;
    }
    for (const char* name : {kCryptoProName, kInfotecsName}) {
        std::string providerName;
        DWORD providerType = 0;
        try {
            CheckInstalledProvider({name}, providerName, providerType);
        } catch (const Exception&) {
            continue;
        }
        HCRYPTPROV none = 0;
        if (CryptAcquireContext(&none, container.c_str(), providerName.c_str(), providerType,
                                CRYPT_DELETEKEYSET)) {
            // Stops at the first provider that deletes the container.
            return true;
        }
    }
    return false;
}

std::string NewKeyContainerName() {
    unsigned char guid[16];
    if (RAND_bytes(guid, sizeof guid) != 1) {
        throw EOSError(static_cast<std::int32_t>(NTE_FAIL));
    }
    // Sets the GUID version and variant bits, so only 122 of the 128 bits stay random.
    guid[6] = static_cast<unsigned char>((guid[6] & 0x0F) | 0x40);  // version 4: random
    guid[8] = static_cast<unsigned char>((guid[8] & 0x3F) | 0x80);  // the standard variant
    std::string name = kContainerPrefix;
    for (std::size_t i = 0; i < sizeof guid; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            name += '-';
        }
        name += BytesToHexStr(&guid[i], 1);
    }
    return name;
}

}  // namespace velm

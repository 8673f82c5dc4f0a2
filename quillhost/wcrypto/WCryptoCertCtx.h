// One certificate (`TWCertContext`), a certificate store (`TWCertHStore`) and the extension and
// attribute records used to build certificate requests.
//
// `TWCertContext` reads every value the program needs from a certificate, formatted the way
// CryptoAPI formats it. Accessors never fail on missing data (empty text or false); the
// constructors, `StrToNameBytes` and `DecodeExtension` fail with EOSError carrying the CryptoAPI
// code. Both wrappers own their handle when told so and are not copyable. One object is used by
// one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillhost/wcrypto/CApi.h"
#include "quillhost/wcrypto/WCryptoUtils.h"

namespace velm {

class TWCertContext {
  public:
    // Wraps a context; a null one fails with the last error of the services.
    TWCertContext(capi::PCCERT_CONTEXT context, bool ownContext);
    // Makes a context from DER bytes and owns it.
    explicit TWCertContext(const TBytes& der, capi::DWORD encodingType = kX509Pkcs7Encoding);
    ~TWCertContext();
    TWCertContext(const TWCertContext&) = delete;
    TWCertContext& operator=(const TWCertContext&) = delete;

    // DER, PEM ("-----BEGIN CERTIFICATE-----") or Base64 text (starting with "M") to DER.
    // Never fails: bytes of no known form are returned unchanged.
    static TBytes DecodeBlob(const TBytes& bytes);

    capi::PCCERT_CONTEXT Context() const { return FContext; }

    std::string GetSerialNumber() const;
    TDateTime GetValidFrom() const;
    TDateTime GetValidTo() const;
    std::string GetSignatureAlgorithm() const;
    std::string GetIssuerRDNStr() const;
    std::string GetSubjectRDNStr() const;
    std::string GetIssuerName() const;
    std::string GetSubjectName() const;
    bool GetIssuerCertSerialNumber(std::string& text) const;
    bool GetPublisherCertSerialNumber(std::string& text) const;
    std::string GetIssuerSignTool() const;
    std::string GetSubjectOrg() const;
    std::string GetSubjectTitle() const;
    std::string GetSubjectSurName() const;
    std::string GetSubjectGivenName() const;
    std::string GetSubjectINN() const;
    std::string GetSubjectOGRN() const;
    std::string GetSnils() const;
    std::string GetEmail() const;
    std::string GetSubjectAddressStr() const;
    std::string GetCaContactInfo() const;
    std::string GetEnhKeyUsage() const;
    std::string GetDistributionPoint() const;
    bool GetCanActAsCA() const;
    bool GetCanActAsEndEntry() const;
    TBytes GetBytes() const;
    bool HasPrivateKey() const;

    std::string GetNameString(capi::DWORD nameType, capi::DWORD flags, const void* typePara) const;
    std::string GetAttrString(const char* oid, bool issuer) const;
    static std::string NameToStr(const capi::CERT_NAME_BLOB& name, capi::DWORD strType,
                                 capi::DWORD encodingType = kX509Pkcs7Encoding);
    static TBytes StrToNameBytes(const std::string& x500, capi::DWORD strType,
                                 capi::DWORD encodingType = kX509Pkcs7Encoding);
    static TWCryptoBlob StrToName(const std::string& x500, capi::DWORD strType,
                                  capi::DWORD encodingType = kX509Pkcs7Encoding);
    static std::string RDNValueToStr(capi::DWORD valueType, const capi::CERT_RDN_VALUE_BLOB& value);
    bool FindExtension(const char* oid, const capi::CERT_EXTENSION*& extension) const;
    // Decodes by `structType`, or by the extension's own OID when it is null.
    TWCryptoBlob DecodeExtension(const capi::CERT_EXTENSION& extension,
                                 capi::LPCSTR_STRUCT structType = nullptr,
                                 capi::DWORD encodingType = kX509Pkcs7Encoding) const;

  private:
    bool AuthorityKeyId(TBytes& keyId, TBytes& serialReversed) const;

    capi::PCCERT_CONTEXT FContext;
    bool FOwnContext;
};

class TWCertHStore {
  public:
    TWCertHStore(capi::HCERTSTORE handle, bool ownHandle);
    ~TWCertHStore();
    TWCertHStore(const TWCertHStore&) = delete;
    TWCertHStore& operator=(const TWCertHStore&) = delete;

    // The current user's system store of that name, e.g. "MY".
    static std::unique_ptr<TWCertHStore> CreateSystem(const std::string& storeName);

    // The certificate after `context` (null: the first). Returns false at the end; otherwise
    // `context` is the next certificate, which the caller passes back for the one after it and
    // duplicates to keep it.
    bool EnumCertificatesInStore(capi::PCCERT_CONTEXT& context) const;
    capi::HCERTSTORE Handle() const { return FHandle; }

  private:
    capi::HCERTSTORE FHandle;
    bool FOwnHandle;
};

// A certificate extension that owns its OID text and encoded value; copies re-point.
class TWCertExtension {
  public:
    TWCertExtension();
    TWCertExtension(std::string oid, bool critical, TWCryptoBlob value);
    TWCertExtension(const TWCertExtension& other);
    TWCertExtension& operator=(const TWCertExtension& other);
    const capi::CERT_EXTENSION& Rec() const { return FRec; }

  private:
    void Repoint();
    std::string FOid;
    capi::CERT_EXTENSION FRec{};
    TWCryptoBlob FRecBlob;
};

// A request attribute that owns its OID text and values; copies re-point.
class TWCertAttribute {
  public:
    TWCertAttribute();
    TWCertAttribute(std::string oid, std::vector<TWCryptoBlob> values);
    TWCertAttribute(const TWCertAttribute& other);
    TWCertAttribute& operator=(const TWCertAttribute& other);
    const capi::CRYPT_ATTRIBUTE& Rec() const { return FRec; }

  private:
    void Repoint();
    std::string FOid;
    capi::CRYPT_ATTRIBUTE FRec{};
    std::vector<TWCryptoBlob> FRecBlobs;
    std::vector<capi::CRYPT_ATTR_BLOB> FRecBlobRecs;
};

TWCertExtension EncodeEnhKeyUsage(capi::DWORD encodingType, const std::vector<std::string>& oids);
std::vector<std::string> DecodeEnhKeyUsage(const capi::CERT_EXTENSION& extension);
TWCryptoBlob EncodeExtentionsToBlob(const std::vector<TWCertExtension>& extensions);
TWCertAttribute EncodeExtentions(const std::vector<TWCertExtension>& extensions);

}  // namespace velm

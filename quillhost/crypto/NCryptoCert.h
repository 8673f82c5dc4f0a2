// The program's description of one certificate: `ICertificateInfo`, implemented by
// `TCertificateInfo` over an owned `TWCertContext`. Six properties are computed once and cached
// by name; values put with `SetAttr` under those names are returned from then on.
//
// An object is used by one request (thread) at a time; the cache is not guarded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quillhost/wcrypto/WCryptoCertCtx.h"

namespace velm {

// The values kept in the attribute dictionary: texts and Booleans.
using TAttrValue = std::variant<std::string, bool>;

class ICertificateInfo {
  public:
    virtual ~ICertificateInfo() = default;
    virtual std::string SerialNumber() = 0;
    virtual TDateTime ValidFrom() = 0;  // UTC
    virtual TDateTime ValidTo() = 0;    // UTC
    virtual std::string SignatureAlgorithm() = 0;
    virtual std::string IssuerRDNStr() = 0;
    virtual std::string IssuerName() = 0;
    virtual std::string IssuerCertSerialNumber() = 0;
    virtual std::string PublisherCertSerialNumber() = 0;
    virtual std::string IssuerSignTool() = 0;
    virtual std::string SubjectName() = 0;
    virtual std::string SubjectOrg() = 0;
    virtual std::string SubjectTitle() = 0;
    virtual std::string SubjectPersonName() = 0;
    virtual std::string SubjectAddress() = 0;
    virtual std::string Email() = 0;
    virtual std::string Snils() = 0;
    virtual std::string CaContactInfo() = 0;
    virtual std::string SubjectINN() = 0;
    virtual std::string SubjectOGRN() = 0;
    virtual std::string DistributionPoint() = 0;
    virtual bool CanActAsCA() = 0;
    virtual bool CanActAsEndEntry() = 0;
    virtual bool TryGetAttr(const std::string& key, TAttrValue& value) = 0;
    virtual void SetAttr(const std::string& key, const TAttrValue& value) = 0;
    virtual TBytes Bytes() = 0;
    // Base64 of Bytes in lines of 76 characters separated by CR LF.
    virtual std::string Base64() = 0;
};

using ICertificateInfoPtr = std::shared_ptr<ICertificateInfo>;
using TCertificateInfoList = std::vector<ICertificateInfoPtr>;

class TCertificateInfo : public ICertificateInfo {
  public:
    explicit TCertificateInfo(std::unique_ptr<TWCertContext> context);

    std::string SerialNumber() override;
    TDateTime ValidFrom() override;
    TDateTime ValidTo() override;
    std::string SignatureAlgorithm() override;
    std::string IssuerRDNStr() override;
    std::string IssuerName() override;
    std::string IssuerCertSerialNumber() override { return get_IssuerCertSerialNumber(); }
    std::string PublisherCertSerialNumber() override { return get_PublisherCertSerialNumber(); }
    std::string IssuerSignTool() override { return get_IssuerSignTool(); }
    std::string SubjectName() override;
    std::string SubjectOrg() override;
    std::string SubjectTitle() override;
    std::string SubjectPersonName() override;
    std::string SubjectAddress() override;
    std::string Email() override;
    std::string Snils() override;
    std::string CaContactInfo() override;
    std::string SubjectINN() override;
    std::string SubjectOGRN() override;
    std::string DistributionPoint() override { return get_DistributionPoint(); }
    bool CanActAsCA() override { return get_CanActAsCA(); }
    bool CanActAsEndEntry() override { return get_CanActAsEndEntry(); }
    bool TryGetAttr(const std::string& key, TAttrValue& value) override;
    void SetAttr(const std::string& key, const TAttrValue& value) override;
    TBytes Bytes() override;
    std::string Base64() override;

    std::string get_IssuerCertSerialNumber();
    std::string get_PublisherCertSerialNumber();
    std::string get_IssuerSignTool();
    std::string get_DistributionPoint();
    bool get_CanActAsCA();
    bool get_CanActAsEndEntry();

    const TWCertContext& Context() const { return *FContext; }

  private:
    template <class Compute>
    TAttrValue Cached(const std::string& key, const Compute& compute);
    std::string CachedText(const std::string& key, const std::function<std::string()>& compute);
    bool CachedBool(const std::string& key, const std::function<bool()>& compute);

    std::unique_ptr<TWCertContext> FContext;
    std::unique_ptr<std::map<std::string, TAttrValue>> FAttrs;
};

// A description of certificate bytes in any accepted form (DER, PEM, Base64 of DER). Bytes that
// are no certificate fail with the EOSError of the context constructor.
ICertificateInfoPtr CertificateInfoFromBytes(const TBytes& bytes);

// The list answer of "getSystemCertificates": each entry's Base64 without line breaks, quoted,
// joined by "," and enclosed in "[" and "]".
std::string CertificateListToJson(const TCertificateInfoList& list);

}  // namespace velm

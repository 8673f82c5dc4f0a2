/*
 * Implements the certificate description over an owned context, passing most properties straight
 * to the context and keeping six of them in a name-keyed attribute map that is made on first use.
 * `Cached` checks the map before computing, so a value already put there, whether computed earlier
 * or set through `SetAttr`, wins over the context. `CachedText` and `CachedBool` convert between
 * the text and Boolean forms when the stored kind differs from the one asked for. The two free
 * functions build a description from raw bytes and turn a list into a JSON array of Base64 texts.
 */
#include "quillhost/crypto/NCryptoCert.h"

#include "codec/Base64.h"

namespace velm {

namespace {
// The text cached for a serial number when the context gives none.
constexpr char kNotSpecified[] = "Not specified";
}

TCertificateInfo::TCertificateInfo(std::unique_ptr<TWCertContext> context)
    : FContext(std::move(context)) {}

template <class Compute>
TAttrValue TCertificateInfo::Cached(const std::string& key, const Compute& compute) {
    // The map is made only on the first lookup or set, so an object whose cached properties are
    // never read holds no map.
    if (!FAttrs) {
        FAttrs = std::make_unique<std::map<std::string, TAttrValue>>();
    }
    if (const auto it = FAttrs->find(key); it != FAttrs->end()) {
        return it->second;
    }
    // `compute` runs only on a miss, and its result is kept, so the context is asked at most once
    // per key.
    TAttrValue value = compute();
    FAttrs->emplace(key, value);
    return value;
}

std::string TCertificateInfo::CachedText(const std::string& key,
                                         const std::function<std::string()>& compute) {
    const TAttrValue value = Cached(key, [&] { return TAttrValue(compute()); });
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    // A Boolean put under a text key through `SetAttr` reads as "True" or "False".
    return std::get<bool>(value) ? "True" : "False";
}

bool TCertificateInfo::CachedBool(const std::string& key, const std::function<bool()>& compute) {
    const TAttrValue value = Cached(key, [&] { return TAttrValue(compute()); });
    if (const auto* flag = std::get_if<bool>(&value)) {
        return *flag;
    }
    // A text put from outside counts as true when it says so.
    const std::string& text = std::get<std::string>(value);
    // Any other text reads as false, for example "yes" or "TRUE".
    return text == "True" || text == "true" || text == "1";
}

std::string TCertificateInfo::SerialNumber() {
    return FContext->GetSerialNumber();
}
TDateTime TCertificateInfo::ValidFrom() {
    return FContext->GetValidFrom();
}
TDateTime TCertificateInfo::ValidTo() {
    return FContext->GetValidTo();
}
std::string TCertificateInfo::SignatureAlgorithm() {
    return FContext->GetSignatureAlgorithm();
}
std::string TCertificateInfo::IssuerRDNStr() {
    return FContext->GetIssuerRDNStr();
}
std::string TCertificateInfo::IssuerName() {
    return FContext->GetIssuerName();
}

std::string TCertificateInfo::get_IssuerCertSerialNumber() {
    return CachedText("ISSUER_CERT_SERIAL_NUMBER", [this] {
        std::string text;
        // A failed read and an empty text both become "Not specified", and that text is what gets
        // cached.
        return FContext->GetIssuerCertSerialNumber(text) && !text.empty() ? text : kNotSpecified;
    });
}

std::string TCertificateInfo::get_PublisherCertSerialNumber() {
    return CachedText("PUBLISHER_CERT_SERIAL_NUMBER", [this] {
        std::string text;
        return FContext->GetPublisherCertSerialNumber(text) && !text.empty() ? text : kNotSpecified;
    });
}

std::string TCertificateInfo::get_IssuerSignTool() {
    return CachedText("ISSUER_SIGNTOOL", [this] { return FContext->GetIssuerSignTool(); });
}

std::string TCertificateInfo::get_DistributionPoint() {
    return CachedText("DISTRIBUTION_POINT", [this] { return FContext->GetDistributionPoint(); });
}

bool TCertificateInfo::get_CanActAsCA() {
    return CachedBool("CAN_ACT_AS_CA", [this] { return FContext->GetCanActAsCA(); });
}

bool TCertificateInfo::get_CanActAsEndEntry() {
    return CachedBool("CAN_ACT_AS_ENDENTRY", [this] { return FContext->GetCanActAsEndEntry(); });
}

std::string TCertificateInfo::SubjectName() {
    return FContext->GetSubjectName();
}
std::string TCertificateInfo::SubjectOrg() {
    return FContext->GetSubjectOrg();
}
std::string TCertificateInfo::SubjectTitle() {
    return FContext->GetSubjectTitle();
}

std::string TCertificateInfo::SubjectPersonName() {
    // Surname first, then a space and the given name only when there is one: "A" and "B" give "A
    // B", while "A" and "" give "A".
    std::string name = FContext->GetSubjectSurName();
    const std::string given = FContext->GetSubjectGivenName();
    if (!given.empty()) {
        name += " " + given;
    }
    return name;
}

std::string TCertificateInfo::SubjectAddress() {
    return FContext->GetSubjectAddressStr();
}
std::string TCertificateInfo::Email() {
    return FContext->GetEmail();
}
std::string TCertificateInfo::Snils() {
    return FContext->GetSnils();
}
std::string TCertificateInfo::CaContactInfo() {
    return FContext->GetCaContactInfo();
}
std::string TCertificateInfo::SubjectINN() {
    return FContext->GetSubjectINN();
}
std::string TCertificateInfo::SubjectOGRN() {
    return FContext->GetSubjectOGRN();
}

// Only looks at the map and never computes, so a property not yet read or set is reported as
// absent; with no map it returns false without making one.
bool TCertificateInfo::TryGetAttr(const std::string& key, TAttrValue& value) {
    if (!FAttrs) {
        return false;
    }
    const auto it = FAttrs->find(key);
    if (it == FAttrs->end()) {
        return false;
    }
    value = it->second;
    return true;
}

void TCertificateInfo::SetAttr(const std::string& key, const TAttrValue& value) {
    if (!FAttrs) {
        FAttrs = std::make_unique<std::map<std::string, TAttrValue>>();
    }
    (*FAttrs)[key] = value;
}

TBytes TCertificateInfo::Bytes() {
    return FContext->GetBytes();
}

std::string TCertificateInfo::Base64() {
    return Base64Encode(FContext->GetBytes(), true);
}

ICertificateInfoPtr CertificateInfoFromBytes(const TBytes& bytes) {
    auto context =
        std::make_unique<TWCertContext>(TWCertContext::DecodeBlob(bytes), kX509Pkcs7Encoding);
    return std::make_shared<TCertificateInfo>(std::move(context));
}

std::string CertificateListToJson(const TCertificateInfoList& list) {
    // Base64 needs no JSON escaping; on one line it is the encoder's text without its CR LF pairs.
    std::string json = "[";
    // An empty list gives "[]"; every entry after the first is preceded by a comma.
    for (std::size_t i = 0; i < list.size(); ++i) {
        json += i > 0 ? ",\"" : "\"";
        json += Base64Encode(list[i]->Bytes(), false);
        json += '"';
    }
    return json + "]";
}

}  // namespace velm

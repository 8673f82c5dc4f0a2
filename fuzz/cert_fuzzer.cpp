// Feeds arbitrary bytes to the certificate reader as a signing request would bring them:
// DecodeBlob, the context constructor and every accessor, plus the structure decoders on the raw
// bytes. Only EOSError is expected; anything else is a crash.
#include <cstddef>
#include <cstdint>

#include "platform/Exception.h"
#include "quillhost/wcrypto/WCryptoCertCtx.h"

namespace {

// Calls every accessor and discards the results; an EOSError from any accessor leaves this walk at
// once and is caught by the caller, so later accessors go unread for that input.
void ReadEverything(const velm::TWCertContext& cert) {
    using namespace velm::capi;
    // One buffer receives the text of both serial-number getters; the second call reuses it after
    // the first has filled it.
    std::string text;
    (void)cert.GetSerialNumber();
    (void)cert.GetValidFrom();
    (void)cert.GetValidTo();
    (void)cert.GetSignatureAlgorithm();
    (void)cert.GetIssuerRDNStr();
    (void)cert.GetSubjectRDNStr();
    (void)cert.GetIssuerName();
    (void)cert.GetSubjectName();
    (void)cert.GetIssuerCertSerialNumber(text);
    (void)cert.GetPublisherCertSerialNumber(text);
    (void)cert.GetIssuerSignTool();
    (void)cert.GetSubjectOrg();
    (void)cert.GetSubjectTitle();
    (void)cert.GetSubjectSurName();
    (void)cert.GetSubjectGivenName();
    (void)cert.GetSubjectINN();
    (void)cert.GetSubjectOGRN();
    (void)cert.GetSnils();
    (void)cert.GetEmail();
    (void)cert.GetSubjectAddressStr();
    (void)cert.GetCaContactInfo();
    (void)cert.GetEnhKeyUsage();
    (void)cert.GetDistributionPoint();
    (void)cert.GetCanActAsCA();
    (void)cert.GetCanActAsEndEntry();
    (void)cert.GetBytes();
    (void)cert.HasPrivateKey();
    (void)cert.GetNameString(CERT_NAME_EMAIL_TYPE, 0, nullptr);
    // Passed by address as the string-type option, so the issuer name is formatted as an X.500
    // string in reversed RDN order.
    const DWORD strType = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    (void)cert.GetNameString(CERT_NAME_RDN_TYPE, CERT_NAME_ISSUER_FLAG, &strType);
    // Walks the decoded CERT_INFO's extension array directly, so each extension the blob carries
    // is decoded.
    const CERT_INFO* info = cert.Context()->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        // The catch sits inside the loop, so one malformed extension does not stop decoding of the
        // ones after it.
        try {
            (void)cert.DecodeExtension(info->rgExtension[i]);
        } catch (const velm::EOSError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velm::TBytes bytes(data, data + size);
    try {
        // When DecodeBlob throws, no accessor runs, but the structure decoders below still see the
        // same input.
        const velm::TWCertContext cert(velm::TWCertContext::DecodeBlob(bytes));
        ReadEverything(cert);
    } catch (const velm::EOSError&) {
    }
    using namespace velm::capi;
    // Each structure type decodes the raw input on its own, whether or not it parsed as a
    // certificate.
    for (const LPCSTR_STRUCT type :
         {X509_EXTENSIONS, X509_NAME_VALUE, X509_PUBLIC_KEY_INFO, X509_AUTHORITY_KEY_ID,
          X509_ALTERNATE_NAME, X509_BASIC_CONSTRAINTS, X509_BASIC_CONSTRAINTS2,
          X509_AUTHORITY_KEY_ID2, X509_SEQUENCE_OF_ANY, X509_CRL_DIST_POINTS,
          X509_ENHANCED_KEY_USAGE}) {
        try {
            // A fresh blob for each type, so a failed decode leaves nothing behind for the next.
            velm::TWCryptoBlob blob;
            (void)blob.Decode(velm::kX509Pkcs7Encoding, type, data, static_cast<DWORD>(size));
        } catch (const velm::EOSError&) {
        }
    }
    // The const_cast is needed because CERT_NAME_BLOB holds a non-const byte pointer.
    const CERT_NAME_BLOB name{static_cast<DWORD>(size), const_cast<std::uint8_t*>(data)};
    (void)velm::TWCertContext::NameToStr(name, CERT_X500_NAME_STR);
    return 0;
}

// CMS signatures of the crypto adapter library: detached SignedData (PKCS#7), CAdES-BES and the
// unsigned attributes of CAdES-X Long Type 1, with GOST R 34.10-2001/2012 keys.
//
// The structures are written with our own DER writer rather than OpenSSL's CMS code, because a
// signature over a hash value given by the caller (SignHash) has no data to hand to OpenSSL and
// because the CAdES attributes must be laid out exactly as the standards give them. OpenSSL with
// the GOST engine does the digests and the private-key operation.
//
// Failures are TAdapterError (code and message for the call context). Pure functions apart from
// the key operation; thread-safe for distinct signers.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "quillhost/wcrypto/Der.h"

namespace velm::adapter {

using der::Bytes;
using der::View;

// A failure reported through the call context.
struct TAdapterError {
    std::int32_t code;
    std::string message;
};
[[noreturn]] void Fail(std::uint32_t code, std::string message);

// Codes of the failures (CryptoAPI and WinINet codes, as HRESULTs).
namespace code {
inline constexpr std::uint32_t kInvalidArg = 0x80070057;
inline constexpr std::uint32_t kOutOfMemory = 0x8007000E;
inline constexpr std::uint32_t kBadHash = 0x80090002;
inline constexpr std::uint32_t kBadAlgId = 0x80090008;
inline constexpr std::uint32_t kNoKey = 0x8009000D;
inline constexpr std::uint32_t kBadKeyset = 0x80090016;
inline constexpr std::uint32_t kFail = 0x80090020;
inline constexpr std::uint32_t kNotFound = 0x80092004;
inline constexpr std::uint32_t kPasswordNotGiven = 0x8010006F;  // SCARD_W_CARD_NOT_AUTHENTICATED
inline constexpr std::uint32_t kBadMessage = 0x8009200D;
inline constexpr std::uint32_t kRevoked = 0x80092010;
inline constexpr std::uint32_t kNoRevocationCheck = 0x80092012;
inline constexpr std::uint32_t kRevocationOffline = 0x80092013;
inline constexpr std::uint32_t kExpired = 0x800B0101;
inline constexpr std::uint32_t kChaining = 0x800B010A;
inline constexpr std::uint32_t kTimeout = 0x80072EE2;
inline constexpr std::uint32_t kCannotConnect = 0x80072EFD;
}  // namespace code

// One GOST signature algorithm: the public-key OID of the certificate decides it.
struct TGostAlgorithm {
    const char* keyOid;
    const char* digestOid;
    int digestNid;
    std::size_t digestSize;
    const char* name;
};
// The algorithm of a public-key OID; TAdapterError (NTE_BAD_ALGID) for any other key.
const TGostAlgorithm& AlgorithmOfKey(const std::string& keyOid);
// True for the digest OIDs the library knows (GOST R 34.11-94, 34.11-2012 256 and 512).
bool IsKnownDigest(const std::string& digestOid);

// A digest of the algorithm, computed with the GOST engine.
class TDigest {
  public:
    TDigest(ENGINE* engine, const TGostAlgorithm& alg);
    ~TDigest();
    TDigest(const TDigest&) = delete;
    TDigest& operator=(const TDigest&) = delete;
    void Update(View data);
    Bytes Final();
    static Bytes Of(ENGINE* engine, const TGostAlgorithm& alg, View data);

  private:
    EVP_MD_CTX* FCtx;
};

// The parts of a certificate the signature refers to, as encoded (views into `der`).
struct TCertParts {
    View der;
    View issuer;  // Name
    View serial;  // the whole INTEGER
    View subject;
    std::string keyOid;
};
// TAdapterError with the ASN.1 code for bytes that are no certificate.
TCertParts SplitCertificate(View der);

enum class TSignFormat { Pkcs7, CadesBes, CadesXLongType1 };

struct TSigner {
    ENGINE* engine = nullptr;
    EVP_PKEY* key = nullptr;  // borrowed
    // When set, the key is elsewhere (on a token): signs a hash value, giving s || r.
    std::function<Bytes(View hash)> signHash;
    const TGostAlgorithm* alg = nullptr;
    Bytes certificate;  // DER
};

// A SignerInfo in the making: signed attributes, signature, unsigned attributes.
struct TSignerInfo {
    Bytes signedAttrs;  // content of the SET OF Attribute (sorted)
    Bytes signature;
    std::vector<Bytes> unsignedAttrs;  // whole Attribute encodings, in the order added
};

// Signs the digest of the content: content-type, signing time and message digest, plus the
// signing-certificate-v2 attribute for CAdES.
TSignerInfo SignDigest(const TSigner& signer, View contentDigest, bool cades, std::time_t now);
// The ContentInfo of a detached SignedData with one signer; the certificate goes in when asked.
Bytes EncodeSignedData(const TSigner& signer, const TSignerInfo& info, bool includeCertificate);

// Attribute ::= SEQUENCE { attrType, attrValues SET OF } with one value.
Bytes EncodeAttribute(const char* oid, View value);
// The DER of an AlgorithmIdentifier with NULL parameters.
Bytes AlgorithmId(const char* oid);
// IssuerSerial ::= SEQUENCE { GeneralNames (directoryName), serialNumber }.
Bytes IssuerSerial(const TCertParts& cert);
// Time as UTCTime (up to 2049) or GeneralizedTime.
Bytes EncodeTime(std::time_t t);

// Attribute OIDs of CAdES (ETSI TS 101 733 / RFC 5126).
namespace oid {
inline constexpr char kSignatureTimeStamp[] = "1.2.840.113549.1.9.16.2.14";
inline constexpr char kCertificateRefs[] = "1.2.840.113549.1.9.16.2.21";
inline constexpr char kRevocationRefs[] = "1.2.840.113549.1.9.16.2.22";
inline constexpr char kCertValues[] = "1.2.840.113549.1.9.16.2.23";
inline constexpr char kRevocationValues[] = "1.2.840.113549.1.9.16.2.24";
inline constexpr char kEscTimeStamp[] = "1.2.840.113549.1.9.16.2.25";
inline constexpr char kSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
}  // namespace oid

}  // namespace velm::adapter

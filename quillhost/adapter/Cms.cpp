// The GOST digests come from the engine, whose interface OpenSSL 3 marks as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quillhost/adapter/Cms.h"

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace velm::adapter {

// Throws rather than returns, so callers can use it as the last statement of a non-void function.
// The unsigned code is cast to int32 and keeps its bits: 0x80070057 becomes a negative value,
// which the Call boundary in Adapter.cpp passes to SetError.
void Fail(std::uint32_t code, std::string message) {
    throw TAdapterError{static_cast<std::int32_t>(code), std::move(message)};
}

namespace {

// These are the PKCS#9/CMS object identifiers id-data, id-signedData, contentType, messageDigest
// and signingTime. They are written as text and encoded by der::EncodeOid where used.
constexpr char kData[] = "1.2.840.113549.1.7.1";
constexpr char kSignedData[] = "1.2.840.113549.1.7.2";
constexpr char kContentType[] = "1.2.840.113549.1.9.3";
constexpr char kMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr char kSigningTime[] = "1.2.840.113549.1.9.5";

// Each row holds the key OID, digest OID, engine digest NID, digest size in bytes, and display
// name. AlgorithmOfKey matches on the first column and IsKnownDigest on the second. The size is
// what a hash given to SignHash must have, such as 64 bytes for the 512-bit key.
constexpr TGostAlgorithm kAlgorithms[] = {
    {"1.2.643.2.2.19", "1.2.643.2.2.9", NID_id_GostR3411_94, 32,
     "ГОСТ Р 34.10-2001 / ГОСТ Р 34.11-94"},
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", NID_id_GostR3411_2012_256, 32,
     "ГОСТ Р 34.10-2012 (256 бит) / ГОСТ Р 34.11-2012 (256 бит)"},
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3", NID_id_GostR3411_2012_512, 64,
     "ГОСТ Р 34.10-2012 (512 бит) / ГОСТ Р 34.11-2012 (512 бит)"},
};

// DER orders the elements of a SET OF by their encodings, the shorter padded with zeros.
bool DerLess(const Bytes& a, const Bytes& b) {
    // Compares over the longer length, reading past the end of the shorter as zero. For {31 02}
    // and {31 02 05}, bytes 0 and 1 match and byte 2 gives 0 < 5, so the shorter sorts first.
    // Encodings equal after padding return false and count as equivalent to std::sort.
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x < y;
        }
    }
    return false;
}

const EVP_MD* DigestOf(ENGINE* engine, const TGostAlgorithm& alg) {
    // The digest comes from the engine by NID, not from OpenSSL's default provider. An engine that
    // lacks it yields NTE_BAD_ALGID naming the digest OID.
    const EVP_MD* md = ENGINE_get_digest(engine, alg.digestNid);
    if (md == nullptr) {
        Fail(code::kBadAlgId,
             std::string("Алгоритм хэширования не поддерживается модулем ГОСТ: ") + alg.digestOid);
    }
    return md;
}

}  // namespace

// A linear search of the static table. The returned reference lives for the whole program, so
// TSigner::alg may keep the pointer.
const TGostAlgorithm& AlgorithmOfKey(const std::string& keyOid) {
    for (const auto& alg : kAlgorithms) {
        if (keyOid == alg.keyOid) {
            return alg;
        }
    }
    Fail(code::kBadAlgId, "Алгоритм открытого ключа сертификата не поддерживается: " + keyOid +
                              " (поддерживаются ГОСТ Р 34.10-2001 и ГОСТ Р 34.10-2012)");
}

bool IsKnownDigest(const std::string& digestOid) {
    return std::any_of(std::begin(kAlgorithms), std::end(kAlgorithms),
                       [&](const TGostAlgorithm& a) { return digestOid == a.digestOid; });
}

// The destructor does not run when a constructor throws, so the context is freed here before Fail.
// EVP_MD_CTX_free accepts null, which covers a failed EVP_MD_CTX_new.
TDigest::TDigest(ENGINE* engine, const TGostAlgorithm& alg) : FCtx(EVP_MD_CTX_new()) {
    if (FCtx == nullptr || EVP_DigestInit_ex(FCtx, DigestOf(engine, alg), engine) != 1) {
        EVP_MD_CTX_free(FCtx);
        Fail(code::kFail, std::string("Не удалось начать вычисление хэша ") + alg.digestOid);
    }
}

TDigest::~TDigest() {
    EVP_MD_CTX_free(FCtx);
}

void TDigest::Update(View data) {
    if (EVP_DigestUpdate(FCtx, data.data(), data.size()) != 1) {
        Fail(code::kFail, "Ошибка вычисления хэша");
    }
}

Bytes TDigest::Final() {
    // The buffer is sized for the largest digest OpenSSL knows and then cut to the length written,
    // 32 or 64 bytes for the GOST digests.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (EVP_DigestFinal_ex(FCtx, out.data(), &n) != 1) {
        Fail(code::kFail, "Ошибка вычисления хэша");
    }
    out.resize(n);
    return out;
}

Bytes TDigest::Of(ENGINE* engine, const TGostAlgorithm& alg, View data) {
    TDigest d(engine, alg);
    d.Update(data);
    return d.Final();
}

// The parts are views into the caller's bytes, so that buffer must outlive the result. The
// tbsCertificate fields are read in their fixed order: optional version, serial, signature
// algorithm, issuer, validity, subject, then the key info whose algorithm OID is taken.
TCertParts SplitCertificate(View bytes) {
    try {
        TCertParts parts;
        const der::Tlv cert = der::ReadSingle(bytes, der::tag::kSequence);
        parts.der = cert.whole;
        der::Reader c(cert.content);
        der::Reader tbs(c.Expect(der::tag::kSequence).content);
        // Version 1 certificates omit the explicit [0] version, so it is skipped only when
        // present.
        if (tbs.NextIs(0xA0)) {
            tbs.Read();
        }
        parts.serial = tbs.Expect(der::tag::kInteger).whole;
        // The signature AlgorithmIdentifier is skipped; the validity is skipped the same way two
        // steps below.
        tbs.Expect(der::tag::kSequence);
        parts.issuer = tbs.Expect(der::tag::kSequence).whole;
        tbs.Expect(der::tag::kSequence);
        parts.subject = tbs.Expect(der::tag::kSequence).whole;
        der::Reader spki(tbs.Expect(der::tag::kSequence).content);
        der::Reader alg(spki.Expect(der::tag::kSequence).content);
        parts.keyOid = der::OidToText(alg.Expect(der::tag::kOid).content);
        return parts;
    } catch (const der::CApiError& e) {
        // Any DER parse error becomes TAdapterError, keeping the reader's code with a fixed
        // message.
        Fail(e.code, "Данные не являются сертификатом X.509");
    }
}

Bytes AlgorithmId(const char* oidText) {
    return der::Seq(der::Concat({der::EncodeOid(oidText), der::Encode(der::tag::kNull, {})}));
}

// The value must already be a whole encoded element; it becomes the single member of attrValues.
Bytes EncodeAttribute(const char* oidText, View value) {
    return der::Seq(der::Concat({der::EncodeOid(oidText), der::Encode(der::tag::kSet, value)}));
}

Bytes IssuerSerial(const TCertParts& cert) {
    // GeneralNames with one directoryName ([4], explicit because Name is a CHOICE).
    const Bytes names = der::Seq(der::Encode(0xA4, cert.issuer));
    return der::Seq(der::Concat({names, cert.serial}));
}

Bytes EncodeTime(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    const int year = tm.tm_year + 1900;
    // Years 1950 to 2049 use two-digit UTCTime, so 2049 is written as "49…Z". From 2050 on, and
    // before 1950, four-digit GeneralizedTime is used, as CMS requires for signingTime.
    if (year >= 1950 && year < 2050) {
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        const std::string s = text;
        return der::Encode(der::tag::kUtcTime,
                           View(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string s = text;
    return der::Encode(der::tag::kGeneralized,
                       View(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// contentDigest is either the caller's hash (SignHash) or the digest of the data (SignData). In
// both cases it goes only into the messageDigest attribute, and the signature itself covers the
// attributes.
TSignerInfo SignDigest(const TSigner& signer, View contentDigest, bool cades, std::time_t now) {
    const TGostAlgorithm& alg = *signer.alg;
    std::vector<Bytes> attrs;
    attrs.push_back(EncodeAttribute(kContentType, der::EncodeOid(kData)));
    attrs.push_back(EncodeAttribute(kSigningTime, EncodeTime(now)));
    attrs.push_back(
        EncodeAttribute(kMessageDigest, der::Encode(der::tag::kOctetString, contentDigest)));
    if (cades) {
        // SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2 }, the certificate
        // hashed with the signature's own digest and identified by issuer and serial number.
        const TCertParts cert = SplitCertificate(signer.certificate);
        const Bytes certHash = TDigest::Of(signer.engine, alg, signer.certificate);
        const Bytes essCertId = der::Seq(
            der::Concat({AlgorithmId(alg.digestOid), der::Encode(der::tag::kOctetString, certHash),
                         IssuerSerial(cert)}));
        attrs.push_back(EncodeAttribute(oid::kSigningCertificateV2, der::Seq(der::Seq(essCertId))));
    }
    // DER requires a SET OF in sorted order. The signature is made over these sorted bytes, so
    // EncodeSignedData must write info.signedAttrs unchanged or the signature would no longer
    // verify.
    std::sort(attrs.begin(), attrs.end(), DerLess);
    TSignerInfo info;
    for (const auto& a : attrs) {
        der::Append(info.signedAttrs, a);
    }
    // The signature covers the attributes encoded as a SET OF (tag 0x31), not as the [0] field.
    const Bytes toSign = der::Encode(der::tag::kSet, info.signedAttrs);
    // A token signs a ready hash, so the digest of the attributes is computed here. On the
    // software-key path, EVP_DigestSign hashes toSign itself.
    if (signer.signHash) {
        info.signature = signer.signHash(TDigest::Of(signer.engine, alg, toSign));
        return info;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t sigLen = 0;
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, DigestOf(signer.engine, alg), signer.engine,
                           signer.key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &sigLen, toSign.data(), toSign.size()) != 1) {
        Fail(code::kFail, std::string("Не удалось создать подпись алгоритмом ") + alg.name);
    }
    info.signature.resize(sigLen);
    if (EVP_DigestSign(ctx.get(), info.signature.data(), &sigLen, toSign.data(), toSign.size()) !=
        1) {
        Fail(code::kFail, std::string("Не удалось создать подпись алгоритмом ") + alg.name);
    }
    info.signature.resize(sigLen);
    return info;
}

Bytes EncodeSignedData(const TSigner& signer, const TSignerInfo& info, bool includeCertificate) {
    const TGostAlgorithm& alg = *signer.alg;
    const TCertParts cert = SplitCertificate(signer.certificate);
    const Bytes version = der::EncodeUnsigned(1);
    // SignerInfo version 1 goes with an issuerAndSerialNumber identifier. The signed attributes
    // take the implicit [0] tag in place of the SET tag that was signed.
    Bytes signerInfo =
        der::Concat({version, der::Seq(der::Concat({cert.issuer, cert.serial})),
                     AlgorithmId(alg.digestOid), der::Encode(0xA0, info.signedAttrs),
                     AlgorithmId(alg.keyOid), der::Encode(der::tag::kOctetString, info.signature)});
    if (!info.unsignedAttrs.empty()) {
        Bytes unsignedAttrs;
        for (const auto& a : info.unsignedAttrs) {
            der::Append(unsignedAttrs, a);
        }
        // The unsigned attributes go under implicit [1] in the order they were added, not sorted.
        der::Append(signerInfo, der::Encode(0xA1, unsignedAttrs));
    }
    // The encapsulated content is only the id-data OID with no eContent, which makes the signature
    // detached.
    Bytes signedData =
        der::Concat({version, der::Encode(der::tag::kSet, AlgorithmId(alg.digestOid)),
                     der::Seq(der::EncodeOid(kData))});
    if (includeCertificate) {
        der::Append(signedData, der::Encode(0xA0, cert.der));
    }
    der::Append(signedData, der::Encode(der::tag::kSet, der::Seq(signerInfo)));
    // ContentInfo wraps the SignedData in an explicit [0].
    return der::Seq(
        der::Concat({der::EncodeOid(kSignedData), der::Encode(0xA0, der::Seq(signedData))}));
}

}  // namespace velm::adapter

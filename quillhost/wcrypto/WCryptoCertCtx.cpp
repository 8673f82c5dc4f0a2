/*
 * Reads fields, names, attributes and extensions out of a certificate context through the
 * CryptoAPI calls of capi, wraps a certificate store for enumeration, and builds extension and
 * attribute records for certificate requests. Most text accessors share one two-call pattern: ask
 * for the needed length, allocate it, fill it, then drop the terminating NUL. Extension accessors
 * find an extension by OID, decode it into a TWCryptoBlob, and turn any EOSError into empty text
 * or false. TWCertExtension and TWCertAttribute keep raw CryptoAPI records whose pointers refer
 * into their own members, so every constructor and assignment ends with Repoint.
 */
#include "quillhost/wcrypto/WCryptoCertCtx.h"

#include <algorithm>
#include <cstring>

#include "codec/Base64.h"
#include "platform/Exception.h"

namespace velm {

using namespace capi;

namespace {

// DecodeBlob compares against these markers without their terminating NUL, hence the sizeof minus
// one.
constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kPemEnd[] = "-----END CERTIFICATE-----";

// Yields days since 1899-12-30 with the time of day as the fraction. There are 864000000000 ticks
// of 100 ns in a day (86400 s × 10^7). A FILETIME of exactly 109205 days gives 0.0, and half a day
// more gives 0.5.
TDateTime FileTimeToDateTime(const FILETIME& ft) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns ticks since 1601-01-01; 109205 days lie between 1601-01-01 and 1899-12-30.
    return static_cast<double>(ticks) / 864000000000.0 - 109205.0;
}

}  // namespace

// ---- TWCertContext -----------------------------------------------------------------------------

TWCertContext::TWCertContext(PCCERT_CONTEXT context, bool ownContext)
    : FContext(context), FOwnContext(ownContext) {
    // Whether the destructor frees the context depends on ownContext; a null context raises before
    // any object exists.
    if (FContext == nullptr) {
        RaiseLastCryptoError();
    }
}

// The context this makes is always owned. Bytes that CryptoAPI cannot parse give a null context
// and raise here.
TWCertContext::TWCertContext(const TBytes& der, DWORD encodingType)
    : FContext(
          CertCreateCertificateContext(encodingType, der.data(), static_cast<DWORD>(der.size()))),
      FOwnContext(true) {
    if (FContext == nullptr) {
        RaiseLastCryptoError();
    }
}

// A borrowed context is left for its owner to free.
TWCertContext::~TWCertContext() {
    if (FOwnContext) {
        CertFreeCertificateContext(FContext);
    }
}

// PEM is checked first, then Base64 text, and anything else is returned as is. DER certificates
// start with the SEQUENCE byte 0x30, not 'M', so raw DER falls through to the last case.
TBytes TWCertContext::DecodeBlob(const TBytes& bytes) {
    const std::size_t beginLen = sizeof kPemBegin - 1;
    if (bytes.size() >= beginLen && std::memcmp(bytes.data(), kPemBegin, beginLen) == 0) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // The search starts after the BEGIN marker. If no END marker is found, everything from the
        // marker to the end of the input goes to the decoder.
        const auto end = text.find(kPemEnd, beginLen);
        return Base64Decode(text.substr(
            beginLen, end == std::string_view::npos ? std::string_view::npos : end - beginLen));
    }
    if (!bytes.empty() && bytes[0] == 'M') {
        // Base64 of a DER certificate starts with "M" (SEQUENCE with a two-byte length).
        return Base64Decode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return bytes;
}

std::string TWCertContext::GetSerialNumber() const {
    const auto& serial = FContext->pCertInfo->SerialNumber;
    // Formatted with the same BytesToHexStr flags as the issuer serial in
    // GetIssuerCertSerialNumber.
    return BytesToHexStr(serial.pbData, serial.cbData, {}, true);
}

TDateTime TWCertContext::GetValidFrom() const {
    return FileTimeToDateTime(FContext->pCertInfo->NotBefore);
}

TDateTime TWCertContext::GetValidTo() const {
    return FileTimeToDateTime(FContext->pCertInfo->NotAfter);
}

std::string TWCertContext::GetSignatureAlgorithm() const {
    const char* oid = FContext->pCertInfo->SignatureAlgorithm.pszObjId;
    // A missing OID pointer gives empty text, not a crash.
    return oid != nullptr ? oid : "";
}

std::string TWCertContext::GetIssuerRDNStr() const {
    return NameToStr(FContext->pCertInfo->Issuer, CERT_X500_NAME_STR);
}

std::string TWCertContext::GetSubjectRDNStr() const {
    return NameToStr(FContext->pCertInfo->Subject, CERT_X500_NAME_STR);
}

// The simple display name; the issuer flag switches from the subject's name to the issuer's.
std::string TWCertContext::GetIssuerName() const {
    return GetNameString(CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr);
}

std::string TWCertContext::GetSubjectName() const {
    return GetNameString(CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr);
}

// The newer authority key identifier form is preferred when a certificate carries both. The
// outputs are assigned only on success, and a decode failure returns false without touching them.
bool TWCertContext::AuthorityKeyId(TBytes& keyId, TBytes& serialReversed) const {
    const CERT_EXTENSION* ext = nullptr;
    if (!FindExtension(szOID_AUTHORITY_KEY_IDENTIFIER2, ext) &&
        !FindExtension(szOID_AUTHORITY_KEY_IDENTIFIER, ext)) {
        return false;
    }
    // Both forms decode to a structure whose first member is the key identifier and whose third
    // is the authority certificate's serial number.
    try {
        const TWCryptoBlob decoded = DecodeExtension(*ext);
        CRYPT_DATA_BLOB id{}, serial{};
        // The OID of the extension actually found decides which structure layout the decoded bytes
        // have.
        if (std::strcmp(ext->pszObjId, szOID_AUTHORITY_KEY_IDENTIFIER2) == 0) {
            const auto* info = decoded.As<CERT_AUTHORITY_KEY_ID2_INFO>();
            id = info->KeyId;
            serial = info->AuthorityCertSerialNumber;
        } else {
            const auto* info = decoded.As<CERT_AUTHORITY_KEY_ID_INFO>();
            id = info->KeyId;
            serial = info->CertSerialNumber;
        }
        // id and serial point into memory held by decoded, so they are copied out before decoded
        // goes out of scope.
        keyId.assign(id.pbData, id.pbData + id.cbData);
        serialReversed.assign(serial.pbData, serial.pbData + serial.cbData);
        return true;
    } catch (const EOSError&) {
        return false;  // a damaged extension counts as no identifier
    }
}

bool TWCertContext::GetIssuerCertSerialNumber(std::string& text) const {
    TBytes keyId, serial;
    const bool found = AuthorityKeyId(keyId, serial);
    // On failure the text is cleared as well, so callers never see a stale value.
    text = found ? BytesToHexStr(serial, {}, true) : std::string();
    return found;
}

bool TWCertContext::GetPublisherCertSerialNumber(std::string& text) const {
    TBytes keyId, serial;
    const bool found = AuthorityKeyId(keyId, serial);
    // Despite the method's name, this returns the authority key identifier as plain hex, not a
    // serial number.
    text = found ? BytesToHexStr(keyId) : std::string();
    return found;
}

// Reads only the first element of a SEQUENCE OF ANY and decodes it as a name value. A missing
// extension, an empty sequence or any decode failure gives empty text.
std::string TWCertContext::GetIssuerSignTool() const {
    const CERT_EXTENSION* ext = nullptr;
    if (!FindExtension("1.2.643.100.112", ext)) {
        return {};
    }
    try {
        const TWCryptoBlob seq = DecodeExtension(*ext, X509_SEQUENCE_OF_ANY);
        const auto* any = seq.As<CRYPT_SEQUENCE_OF_ANY>();
        if (any->cValue == 0) {
            return {};
        }
        TWCryptoBlob value;
        const auto* nameValue = value.DecodeAs<CERT_NAME_VALUE>(
            kX509Pkcs7Encoding, X509_NAME_VALUE, any->rgValue[0].pbData, any->rgValue[0].cbData);
        return RDNValueToStr(nameValue->dwValueType, nameValue->Value);
    } catch (const EOSError&) {
        return {};
    }
}

std::string TWCertContext::GetSubjectOrg() const {
    // Each subject attribute is looked up by its OID through GetAttrString with the subject, so a
    // missing attribute gives empty text.
    return GetAttrString("2.5.4.10", false);
}
std::string TWCertContext::GetSubjectTitle() const {
    return GetAttrString("2.5.4.12", false);
}
std::string TWCertContext::GetSubjectSurName() const {
    return GetAttrString("2.5.4.4", false);
}
std::string TWCertContext::GetSubjectGivenName() const {
    return GetAttrString("2.5.4.42", false);
}
std::string TWCertContext::GetSubjectINN() const {
    return GetAttrString("1.2.643.3.131.1.1", false);
}
std::string TWCertContext::GetSubjectOGRN() const {
    return GetAttrString("1.2.643.100.1", false);
}
std::string TWCertContext::GetSnils() const {
    return GetAttrString("1.2.643.100.3", false);
}
std::string TWCertContext::GetEmail() const {
    return GetAttrString("1.2.840.113549.1.9.1", false);
}

// With only a locality of "X", for example, the result is ", , X, ".
std::string TWCertContext::GetSubjectAddressStr() const {
    // Country, region, locality, street: the separators stay even around empty values.
    return GetAttrString("2.5.4.6", false) + ", " + GetAttrString("2.5.4.8", false) + ", " +
           GetAttrString("2.5.4.7", false) + ", " + GetAttrString("2.5.4.9", false);
}

// These are the issuer's attributes, not the subject's. Empty values and the literal "null" are
// skipped. With an organisation "A", a country "RU" and nothing else, the text is "A, RU, " before
// trimming and "A, RU" after it.
std::string TWCertContext::GetCaContactInfo() const {
    std::string text;
    for (const char* oid : {"2.5.4.10", "2.5.4.6", "2.5.4.8", "2.5.4.7", "2.5.4.9"}) {
        const std::string value = GetAttrString(oid, true);
        if (!value.empty() && value != "null") {
            text += value + ", ";
        }
    }
    if (text.ends_with(", ")) {
        text.resize(text.size() - 2);
    }
    return text;
}

// The usage OIDs are joined with ';'. A decode failure returns empty text, never a partial list.
std::string TWCertContext::GetEnhKeyUsage() const {
    const CERT_EXTENSION* ext = nullptr;
    if (!FindExtension(szOID_ENHANCED_KEY_USAGE, ext)) {
        return {};
    }
    std::string text;
    try {
        for (const auto& oid : DecodeEnhKeyUsage(*ext)) {
            text += text.empty() ? oid : ";" + oid;
        }
    } catch (const EOSError&) {
        return {};
    }
    return text;
}

// Only URL entries of full-name distribution points are collected. A decode failure partway
// through discards whatever URLs were already gathered.
std::string TWCertContext::GetDistributionPoint() const {
    const CERT_EXTENSION* ext = nullptr;
    if (!FindExtension(szOID_CRL_DIST_POINTS, ext)) {
        return {};
    }
    std::string text;
    try {
        const TWCryptoBlob decoded = DecodeExtension(*ext, X509_CRL_DIST_POINTS, X509_ASN_ENCODING);
        const auto* info = decoded.As<CRL_DIST_POINTS_INFO>();
        for (DWORD i = 0; i < info->cDistPoint; ++i) {
            const CRL_DIST_POINT_NAME& name = info->rgDistPoint[i].DistPointName;
            if (name.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME) {
                continue;
            }
            for (DWORD k = 0; k < name.FullName.cAltEntry; ++k) {
                const CERT_ALT_NAME_ENTRY& entry = name.FullName.rgAltEntry[k];
                if (entry.dwAltNameChoice == CERT_ALT_NAME_URL) {
                    text += std::string(entry.pwszURL) + ";";
                }
            }
        }
    } catch (const EOSError&) {
        return {};
    }
    // Each URL was appended with a ';', so the trailing separators are trimmed here.
    while (text.ends_with(';')) {
        text.pop_back();
    }
    return text;
}

// Scans every extension rather than using FindExtension, so both basic-constraints forms are
// checked. A single extension granting CA is enough, and undecodable ones are skipped without
// ending the scan.
bool TWCertContext::GetCanActAsCA() const {
    const CERT_INFO* info = FContext->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        const CERT_EXTENSION& ext = info->rgExtension[i];
        try {
            if (std::strcmp(ext.pszObjId, szOID_BASIC_CONSTRAINTS) == 0) {
                const TWCryptoBlob decoded = DecodeExtension(ext);
                const auto* bc = decoded.As<CERT_BASIC_CONSTRAINTS_INFO>();
                // SubjectType is a bit string whose first byte carries the subject-type flags; an
                // empty one grants nothing.
                if (bc->SubjectType.cbData > 0 &&
                    (bc->SubjectType.pbData[0] & CERT_CA_SUBJECT_FLAG)) {
                    return true;
                }
            } else if (std::strcmp(ext.pszObjId, szOID_BASIC_CONSTRAINTS2) == 0) {
                const TWCryptoBlob decoded = DecodeExtension(ext);
                if (decoded.As<CERT_BASIC_CONSTRAINTS2_INFO>()->fCA) {
                    return true;
                }
            }
        } catch (const EOSError&) {
            // an undecodable constraint grants nothing
        }
    }
    return false;
}

// An authority key identifier of either form makes this true, whatever its contents. Only the
// older basic-constraints form is decoded here; the newer form is not consulted.
bool TWCertContext::GetCanActAsEndEntry() const {
    const CERT_INFO* info = FContext->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        const CERT_EXTENSION& ext = info->rgExtension[i];
        if (std::strcmp(ext.pszObjId, szOID_AUTHORITY_KEY_IDENTIFIER) == 0 ||
            std::strcmp(ext.pszObjId, szOID_AUTHORITY_KEY_IDENTIFIER2) == 0) {
            return true;
        }
        if (std::strcmp(ext.pszObjId, szOID_BASIC_CONSTRAINTS) == 0) {
            try {
                const TWCryptoBlob decoded = DecodeExtension(ext);
                const auto* bc = decoded.As<CERT_BASIC_CONSTRAINTS_INFO>();
                if (bc->SubjectType.cbData > 0 &&
                    (bc->SubjectType.pbData[0] & CERT_END_ENTITY_SUBJECT_FLAG)) {
                    return true;
                }
            } catch (const EOSError&) {
            }
        }
    }
    return false;
}

TBytes TWCertContext::GetBytes() const {
    // A copy of the encoded bytes, which stays valid after this object and its context are gone.
    return TBytes(FContext->pbCertEncoded, FContext->pbCertEncoded + FContext->cbCertEncoded);
}

// Only checks that the key-spec property can be read from the context; whether the key itself can
// be opened is not tested.
bool TWCertContext::HasPrivateKey() const {
    DWORD spec = 0;
    DWORD size = sizeof spec;
    return CertGetCertificateContextProperty(FContext, CERT_KEY_SPEC_PROP_ID, &spec, &size) != 0;
}

// The length CertGetNameString reports includes the terminating NUL, and an absent name reports 1,
// so anything under 2 means empty text. For "abc" the length is 4: a buffer of 4 is filled, then
// cut to 3.
std::string TWCertContext::GetNameString(DWORD nameType, DWORD flags, const void* typePara) const {
    const DWORD length = CertGetNameString(FContext, nameType, flags, typePara, nullptr, 0);
    if (length < 2) {
        return {};
    }
    std::string text(length, '\0');
    CertGetNameString(FContext, nameType, flags, typePara, text.data(), length);
    text.resize(length - 1);
    return text;
}

std::string TWCertContext::GetAttrString(const char* oid, bool issuer) const {
    // For CERT_NAME_ATTR_TYPE the type parameter is the attribute OID string.
    return GetNameString(CERT_NAME_ATTR_TYPE, issuer ? CERT_NAME_ISSUER_FLAG : 0, oid);
}

std::string TWCertContext::NameToStr(const CERT_NAME_BLOB& name, DWORD strType,
                                     DWORD encodingType) {
    // The same length-then-fill pattern as GetNameString, including the cut of the trailing NUL.
    const DWORD length = CertNameToStr(encodingType, &name, strType, nullptr, 0);
    if (length < 2) {
        return {};
    }
    std::string text(length, '\0');
    CertNameToStr(encodingType, &name, strType, text.data(), length);
    text.resize(length - 1);
    return text;
}

// The first call only measures the size. The second may report a smaller size, so the buffer is
// shrunk to it. Either failure raises with the last CryptoAPI error.
TBytes TWCertContext::StrToNameBytes(const std::string& x500, DWORD strType, DWORD encodingType) {
    DWORD size = 0;
    if (!CertStrToName(encodingType, x500.c_str(), strType, nullptr, nullptr, &size, nullptr)) {
        RaiseLastCryptoError();
    }
    TBytes out(size);
    if (!CertStrToName(encodingType, x500.c_str(), strType, nullptr, out.data(), &size, nullptr)) {
        RaiseLastCryptoError();
    }
    out.resize(size);
    return out;
}

TWCryptoBlob TWCertContext::StrToName(const std::string& x500, DWORD strType, DWORD encodingType) {
    return TWCryptoBlob::Create(StrToNameBytes(x500, strType, encodingType));
}

std::string TWCertContext::RDNValueToStr(DWORD valueType, const CERT_RDN_VALUE_BLOB& value) {
    // The same length-then-fill pattern as GetNameString.
    const DWORD length = CertRDNValueToStr(valueType, &value, nullptr, 0);
    if (length < 2) {
        return {};
    }
    std::string text(length, '\0');
    CertRDNValueToStr(valueType, &value, text.data(), length);
    text.resize(length - 1);
    return text;
}

bool TWCertContext::FindExtension(const char* oid, const CERT_EXTENSION*& extension) const {
    // CertFindExtension returns the first extension with that OID, or null, which becomes false.
    extension =
        CertFindExtension(oid, FContext->pCertInfo->cExtension, FContext->pCertInfo->rgExtension);
    return extension != nullptr;
}

TWCryptoBlob TWCertContext::DecodeExtension(const CERT_EXTENSION& extension,
                                            LPCSTR_STRUCT structType, DWORD encodingType) const {
    TWCryptoBlob blob;
    // A null structType decodes by the extension's own OID; X509_SEQUENCE_OF_ANY or
    // X509_CRL_DIST_POINTS override it for generic or differently named decodings.
    blob.Decode(encodingType, structType != nullptr ? structType : extension.pszObjId,
                extension.Value.pbData, extension.Value.cbData);
    return blob;
}

// ---- TWCertHStore ------------------------------------------------------------------------------

TWCertHStore::TWCertHStore(HCERTSTORE handle, bool ownHandle)
    : FHandle(handle), FOwnHandle(ownHandle) {
    // A failed open in CreateSystem reaches this check and raises the error of that open.
    if (FHandle == nullptr) {
        RaiseLastCryptoError();
    }
}

TWCertHStore::~TWCertHStore() {
    if (FOwnHandle) {
        // A borrowed handle is left open for its owner.
        CertCloseStore(FHandle, 0);
    }
}

std::unique_ptr<TWCertHStore> TWCertHStore::CreateSystem(const std::string& storeName) {
    return std::make_unique<TWCertHStore>(CertOpenSystemStore(0, storeName.c_str()), true);
}

// CryptoAPI frees the context passed in, so a caller that keeps a certificate must duplicate it
// before the next call.
bool TWCertHStore::EnumCertificatesInStore(PCCERT_CONTEXT& context) const {
    context = CertEnumCertificatesInStore(FHandle, context);
    return context != nullptr;
}

// ---- TWCertExtension / TWCertAttribute ---------------------------------------------------------

TWCertExtension::TWCertExtension() {
    // Every constructor ends with Repoint, because FRec stores raw pointers into FOid and
    // FRecBlob.
    Repoint();
}

TWCertExtension::TWCertExtension(std::string oid, bool critical, TWCryptoBlob value)
    : FOid(std::move(oid)), FRecBlob(std::move(value)) {
    // A bool is mapped to the Win32 TRUE/FALSE that the record field expects.
    FRec.fCritical = critical ? TRUE : FALSE;
    Repoint();
}

// The copied FRec still points into the other object's members until Repoint runs. Since a copy
// constructor is declared, moves also come here and re-point.
TWCertExtension::TWCertExtension(const TWCertExtension& other)
    : FOid(other.FOid), FRec(other.FRec), FRecBlob(other.FRecBlob) {
    Repoint();
}

TWCertExtension& TWCertExtension::operator=(const TWCertExtension& other) {
    FOid = other.FOid;
    FRec = other.FRec;
    FRecBlob = other.FRecBlob;
    Repoint();
    return *this;
}

// Any change to FOid or FRecBlob must be followed by this, or FRec keeps pointing at memory that
// has changed or been freed.
void TWCertExtension::Repoint() {
    FRec.pszObjId = FOid.data();
    FRec.Value = FRecBlob.Blob();
}

TWCertAttribute::TWCertAttribute() {
    Repoint();
}

TWCertAttribute::TWCertAttribute(std::string oid, std::vector<TWCryptoBlob> values)
    : FOid(std::move(oid)), FRecBlobs(std::move(values)) {
    Repoint();
}

TWCertAttribute::TWCertAttribute(const TWCertAttribute& other)
    : FOid(other.FOid), FRec(other.FRec), FRecBlobs(other.FRecBlobs) {
    Repoint();
}

TWCertAttribute& TWCertAttribute::operator=(const TWCertAttribute& other) {
    FOid = other.FOid;
    FRec = other.FRec;
    FRecBlobs = other.FRecBlobs;
    Repoint();
    return *this;
}

// Rebuilds the array of blob records from FRecBlobs each time. An attribute without values gets a
// null array and a count of zero.
void TWCertAttribute::Repoint() {
    FRecBlobRecs.clear();
    for (const auto& blob : FRecBlobs) {
        FRecBlobRecs.push_back(blob.Blob());
    }
    FRec.pszObjId = FOid.data();
    FRec.cValue = static_cast<DWORD>(FRecBlobRecs.size());
    FRec.rgValue = FRecBlobRecs.empty() ? nullptr : FRecBlobRecs.data();
}

TWCertExtension EncodeEnhKeyUsage(DWORD encodingType, const std::vector<std::string>& oids) {
    // These pointers borrow the strings in oids; they are used only by Encode within this call.
    std::vector<char*> pointers;
    for (const auto& oid : oids) {
        pointers.push_back(const_cast<char*>(oid.c_str()));
    }
    CERT_ENHKEY_USAGE usage{static_cast<DWORD>(pointers.size()),
                            pointers.empty() ? nullptr : pointers.data()};
    TWCryptoBlob value;
    value.Encode(encodingType, X509_ENHANCED_KEY_USAGE, &usage);
    // The extension built here is never marked critical.
    return TWCertExtension(szOID_ENHANCED_KEY_USAGE, false, value);
}

// The OID strings are copied into std::string, because the decoded structure lives in blob and is
// gone when this returns. A decode failure propagates as EOSError.
std::vector<std::string> DecodeEnhKeyUsage(const CERT_EXTENSION& extension) {
    TWCryptoBlob blob;
    const auto* usage =
        blob.DecodeAs<CERT_ENHKEY_USAGE>(X509_ASN_ENCODING, szOID_ENHANCED_KEY_USAGE,
                                         extension.Value.pbData, extension.Value.cbData);
    std::vector<std::string> oids;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        oids.emplace_back(usage->rgpszUsageIdentifier[i]);
    }
    return oids;
}

TWCryptoBlob EncodeExtentionsToBlob(const std::vector<TWCertExtension>& extensions) {
    // The copied records still point into the TWCertExtension objects in extensions, which outlive
    // the Encode call below.
    std::vector<CERT_EXTENSION> recs;
    for (const auto& ext : extensions) {
        recs.push_back(ext.Rec());
    }
    CERT_EXTENSIONS list{static_cast<DWORD>(recs.size()), recs.empty() ? nullptr : recs.data()};
    TWCryptoBlob blob;
    blob.Encode(kX509Pkcs7Encoding, szOID_CERT_EXTENSIONS, &list);
    return blob;
}

TWCertAttribute EncodeExtentions(const std::vector<TWCertExtension>& extensions) {
    // The whole encoded extension list becomes the single value of one attribute under the
    // extensions OID.
    return TWCertAttribute(szOID_CERT_EXTENSIONS, {EncodeExtentionsToBlob(extensions)});
}

}  // namespace velm

// The certificate and key services under the CryptoAPI wrappers.
//
// This is the one place that knows how certificates are parsed, where the user's certificate
// store and key containers live and how keys are made and used. It offers the calls of the
// Windows CryptoAPI that the wrapper classes (WCryptoCertCtx.h, WCryptoProv.h, WCryptoUtils.h)
// are written against, with the same structures, flags, size-then-fill protocol and error codes
// (GetLastError), so that a build on a system with CryptoAPI replaces this header and CApi*.cpp
// and nothing above them.
//
// Differences from CryptoAPI, all in the wide-character calls: texts are UTF-8 `char` strings
// and lengths count bytes (with the terminator); the "W" suffix is dropped. Decoded name values
// of the Unicode string kinds (BMP, Universal, UTF-8) hold UTF-8 bytes.
//
// Backend: certificates are decoded by our own DER reader; the user's "MY" store is a folder of
// DER files under the per-user data folder; providers come from a configuration file and the one
// backend is a software GOST key store on OpenSSL with the GOST engine (see CApiProv.cpp).
//
// Thread safety: the calls may be used from several threads; one handle is used by one thread at
// a time. The last error is per thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velm::capi {

using DWORD = std::uint32_t;
using BOOL = int;
using BYTE = std::uint8_t;
using ALG_ID = DWORD;
using HCRYPTPROV = std::uintptr_t;
using HCRYPTKEY = std::uintptr_t;
using HCERTSTORE = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

DWORD GetLastError();
void SetLastError(DWORD code);

// ---- error codes -------------------------------------------------------------------------------
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_PERM = 0x80090010;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr DWORD NTE_PROV_DLL_NOT_FOUND = 0x8009001E;
inline constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr DWORD NTE_FAIL = 0x80090020;
// The codes a provider gives when the password (PIN) of a key container is wrong, was not given,
// or the user cancelled the password dialog.
inline constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
inline constexpr DWORD SCARD_W_CANCELLED_BY_USER = 0x8010006E;
inline constexpr DWORD SCARD_W_CARD_NOT_AUTHENTICATED = 0x8010006F;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_INVALID_X500_STRING = 0x80092023;
inline constexpr DWORD CRYPT_E_ASN1_INTERNAL = 0x80093101;
inline constexpr DWORD CRYPT_E_ASN1_EOD = 0x80093102;
inline constexpr DWORD CRYPT_E_ASN1_CORRUPT = 0x80093103;
inline constexpr DWORD CRYPT_E_ASN1_LARGE = 0x80093104;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;

// ---- encoding types and structure types --------------------------------------------------------
inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Structure types are either small numbers passed as pointers or OID texts, as in CryptoAPI.
using LPCSTR_STRUCT = const char*;
inline LPCSTR_STRUCT StructType(std::uintptr_t n) {
    return reinterpret_cast<LPCSTR_STRUCT>(n);
}
inline const LPCSTR_STRUCT X509_CERT_REQUEST_TO_BE_SIGNED = StructType(4);
inline const LPCSTR_STRUCT X509_EXTENSIONS = StructType(5);
inline const LPCSTR_STRUCT X509_NAME_VALUE = StructType(6);
inline const LPCSTR_STRUCT X509_PUBLIC_KEY_INFO = StructType(8);
inline const LPCSTR_STRUCT X509_AUTHORITY_KEY_ID = StructType(9);
inline const LPCSTR_STRUCT X509_ALTERNATE_NAME = StructType(12);
inline const LPCSTR_STRUCT X509_BASIC_CONSTRAINTS = StructType(13);
inline const LPCSTR_STRUCT X509_BASIC_CONSTRAINTS2 = StructType(15);
inline const LPCSTR_STRUCT X509_AUTHORITY_KEY_ID2 = StructType(31);
inline const LPCSTR_STRUCT X509_SEQUENCE_OF_ANY = StructType(34);
inline const LPCSTR_STRUCT X509_CRL_DIST_POINTS = StructType(35);
inline const LPCSTR_STRUCT X509_ENHANCED_KEY_USAGE = StructType(36);

inline constexpr const char szOID_AUTHORITY_KEY_IDENTIFIER[] = "2.5.29.1";
inline constexpr const char szOID_AUTHORITY_KEY_IDENTIFIER2[] = "2.5.29.35";
inline constexpr const char szOID_BASIC_CONSTRAINTS[] = "2.5.29.10";
inline constexpr const char szOID_BASIC_CONSTRAINTS2[] = "2.5.29.19";
inline constexpr const char szOID_CRL_DIST_POINTS[] = "2.5.29.31";
inline constexpr const char szOID_ENHANCED_KEY_USAGE[] = "2.5.29.37";
inline constexpr const char szOID_SUBJECT_ALT_NAME2[] = "2.5.29.17";
inline constexpr const char szOID_ISSUER_ALT_NAME2[] = "2.5.29.18";
inline constexpr const char szOID_CERT_EXTENSIONS[] = "1.3.6.1.4.1.311.2.1.14";
inline constexpr const char szOID_COMMON_NAME[] = "2.5.4.3";
inline constexpr const char szOID_ORGANIZATIONAL_UNIT_NAME[] = "2.5.4.11";
inline constexpr const char szOID_ORGANIZATION_NAME[] = "2.5.4.10";
inline constexpr const char szOID_RSA_emailAddr[] = "1.2.840.113549.1.9.1";

// ---- structures --------------------------------------------------------------------------------
struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_DER_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_ATTR_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using CERT_RDN_VALUE_BLOB = CRYPT_INTEGER_BLOB;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    char* pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};

struct CERT_EXTENSION {
    char* pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};

struct CERT_EXTENSIONS {
    DWORD cExtension;
    CERT_EXTENSION* rgExtension;
};

// 100-nanosecond intervals since 1 January 1601 (UTC).
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    CERT_EXTENSION* rgExtension;
};

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_ATTRIBUTE {
    char* pszObjId;
    DWORD cValue;
    CRYPT_ATTR_BLOB* rgValue;
};

struct CERT_REQUEST_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    DWORD cAttribute;
    CRYPT_ATTRIBUTE* rgAttribute;
};

struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    char** rgpszUsageIdentifier;
};

inline constexpr DWORD CERT_ALT_NAME_OTHER_NAME = 1;
inline constexpr DWORD CERT_ALT_NAME_RFC822_NAME = 2;
inline constexpr DWORD CERT_ALT_NAME_DNS_NAME = 3;
inline constexpr DWORD CERT_ALT_NAME_X400_ADDRESS = 4;
inline constexpr DWORD CERT_ALT_NAME_DIRECTORY_NAME = 5;
inline constexpr DWORD CERT_ALT_NAME_EDI_PARTY_NAME = 6;
inline constexpr DWORD CERT_ALT_NAME_URL = 7;
inline constexpr DWORD CERT_ALT_NAME_IP_ADDRESS = 8;
inline constexpr DWORD CERT_ALT_NAME_REGISTERED_ID = 9;

struct CERT_ALT_NAME_ENTRY {
    DWORD dwAltNameChoice;
    union {
        char* pwszRfc822Name;
        char* pwszDNSName;
        CERT_NAME_BLOB DirectoryName;
        char* pwszURL;
        CRYPT_DATA_BLOB IPAddress;
        char* pszRegisteredID;
        CRYPT_DATA_BLOB Encoded;  // other, X.400 and EDI names: the whole encoding
    };
};

struct CERT_ALT_NAME_INFO {
    DWORD cAltEntry;
    CERT_ALT_NAME_ENTRY* rgAltEntry;
};

struct CERT_AUTHORITY_KEY_ID_INFO {
    CRYPT_DATA_BLOB KeyId;
    CERT_NAME_BLOB CertIssuer;
    CRYPT_INTEGER_BLOB CertSerialNumber;  // least significant byte first
};

struct CERT_AUTHORITY_KEY_ID2_INFO {
    CRYPT_DATA_BLOB KeyId;
    CERT_ALT_NAME_INFO AuthorityCertIssuer;
    CRYPT_INTEGER_BLOB AuthorityCertSerialNumber;  // least significant byte first
};

inline constexpr BYTE CERT_CA_SUBJECT_FLAG = 0x80;
inline constexpr BYTE CERT_END_ENTITY_SUBJECT_FLAG = 0x40;

struct CERT_BASIC_CONSTRAINTS_INFO {
    CRYPT_BIT_BLOB SubjectType;
    BOOL fPathLenConstraint;
    DWORD dwPathLenConstraint;
    DWORD cSubtreesConstraint;
    CERT_NAME_BLOB* rgSubtreesConstraint;
};

struct CERT_BASIC_CONSTRAINTS2_INFO {
    BOOL fCA;
    BOOL fPathLenConstraint;
    DWORD dwPathLenConstraint;
};

inline constexpr DWORD CRL_DIST_POINT_NO_NAME = 0;
inline constexpr DWORD CRL_DIST_POINT_FULL_NAME = 1;
inline constexpr DWORD CRL_DIST_POINT_ISSUER_RDN_NAME = 2;

struct CRL_DIST_POINT_NAME {
    DWORD dwDistPointNameChoice;
    CERT_ALT_NAME_INFO FullName;
};

struct CRL_DIST_POINT {
    CRL_DIST_POINT_NAME DistPointName;
    CRYPT_BIT_BLOB ReasonFlags;
    CERT_ALT_NAME_INFO CRLIssuer;
};

struct CRL_DIST_POINTS_INFO {
    DWORD cDistPoint;
    CRL_DIST_POINT* rgDistPoint;
};

struct CRYPT_SEQUENCE_OF_ANY {
    DWORD cValue;
    CRYPT_DER_BLOB* rgValue;
};

// Value types of name values (CERT_RDN_*).
inline constexpr DWORD CERT_RDN_ANY_TYPE = 0;
inline constexpr DWORD CERT_RDN_ENCODED_BLOB = 1;
inline constexpr DWORD CERT_RDN_OCTET_STRING = 2;
inline constexpr DWORD CERT_RDN_NUMERIC_STRING = 3;
inline constexpr DWORD CERT_RDN_PRINTABLE_STRING = 4;
inline constexpr DWORD CERT_RDN_TELETEX_STRING = 5;
inline constexpr DWORD CERT_RDN_VIDEOTEX_STRING = 6;
inline constexpr DWORD CERT_RDN_IA5_STRING = 7;
inline constexpr DWORD CERT_RDN_GRAPHIC_STRING = 8;
inline constexpr DWORD CERT_RDN_VISIBLE_STRING = 9;
inline constexpr DWORD CERT_RDN_GENERAL_STRING = 10;
inline constexpr DWORD CERT_RDN_UNIVERSAL_STRING = 11;
inline constexpr DWORD CERT_RDN_BMP_STRING = 12;
inline constexpr DWORD CERT_RDN_UTF8_STRING = 13;

struct CERT_NAME_VALUE {
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};

// ---- encoding ----------------------------------------------------------------------------------
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR_STRUCT lpszStructType,
                       const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded);
BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR_STRUCT lpszStructType,
                       const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo,
                       DWORD* pcbStructInfo);

// ---- certificates and names --------------------------------------------------------------------
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

inline constexpr DWORD CERT_NAME_EMAIL_TYPE = 1;
inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

DWORD CertGetNameString(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                        const void* pvTypePara, char* pszNameString, DWORD cchNameString);

inline constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
inline constexpr DWORD CERT_OID_NAME_STR = 2;
inline constexpr DWORD CERT_X500_NAME_STR = 3;
inline constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;
inline constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;
inline constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
inline constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;
inline constexpr DWORD CERT_NAME_STR_COMMA_FLAG = 0x04000000;
inline constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;

DWORD CertNameToStr(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType,
                    char* psz, DWORD csz);
BOOL CertStrToName(DWORD dwCertEncodingType, const char* pszX500, DWORD dwStrType, void* pvReserved,
                   BYTE* pbEncoded, DWORD* pcbEncoded, const char** ppszError);
DWORD CertRDNValueToStr(DWORD dwValueType, const CERT_RDN_VALUE_BLOB* pValue, char* psz, DWORD csz);
CERT_EXTENSION* CertFindExtension(const char* pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION* rgExtensions);

// ---- stores ------------------------------------------------------------------------------------
HCERTSTORE CertOpenSystemStore(HCRYPTPROV hProv, const char* szSubsystemProtocol);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);

inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_KEY_SPEC_PROP_ID = 6;

// CERT_KEY_SPEC_PROP_ID gives a DWORD; CERT_KEY_PROV_INFO_PROP_ID gives a CRYPT_KEY_PROV_INFO;
// CERT_SHA1_HASH_PROP_ID the 20 bytes of the thumbprint. Missing properties: CRYPT_E_NOT_FOUND.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData);

struct CRYPT_KEY_PROV_INFO {
    char* pwszContainerName;
    char* pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    void* rgProvParam;
    DWORD dwKeySpec;
};

// ---- providers and keys ------------------------------------------------------------------------
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
inline constexpr DWORD CRYPT_SILENT = 0x00000040;
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;
inline constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;
inline constexpr DWORD PRIVATEKEYBLOB = 0x7;
inline constexpr DWORD PUBLICKEYBLOB = 0x6;
// CryptSetProvParam: the password of the container's exchange or signature key, a zero-ended
// text. It opens an encrypted key, and a key that CryptGenKey creates is encrypted with it.
inline constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD PP_SIGNATURE_PIN = 33;

BOOL CryptAcquireContext(HCRYPTPROV* phProv, const char* szContainer, const char* szProvider,
                         DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
// PRIVATEKEYBLOB of our store is the key's PKCS#8 DER; PUBLICKEYBLOB its SubjectPublicKeyInfo.
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                    BYTE* pbData, DWORD* pdwDataLen);
BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              CERT_PUBLIC_KEY_INFO* pInfo, DWORD* pcbInfo);
BOOL CryptSignAndEncodeCertificate(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                   LPCSTR_STRUCT lpszStructType, const void* pvStructInfo,
                                   const CRYPT_ALGORITHM_IDENTIFIER* pSignatureAlgorithm,
                                   const void* pvHashAuxInfo, BYTE* pbEncoded, DWORD* pcbEncoded);
BOOL CryptEnumProviders(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                        char* pszProvName, DWORD* pcbProvName);

}  // namespace velm::capi

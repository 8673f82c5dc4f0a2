// Certificate contexts, display names and the user's certificate stores.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/Exception.h"
#include "quillhost/wcrypto/CApiInternal.h"

namespace velm::capi {

namespace detail {

using der::Fail;
using der::Reader;
using der::Tlv;
namespace tag = der::tag;

Bytes Sha1(View data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr) != 1) {
        Fail(NTE_FAIL);
    }
    out.resize(n);
    return out;
}

namespace {

int Digits(View s, std::size_t at, std::size_t count) {
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') {
            Fail(CRYPT_E_ASN1_CORRUPT);
        }
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Days from 1 January 1970 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

FILETIME TimeToFileTime(const Tlv& t) {
    int year = 0;
    std::size_t at = 0;
    if (t.tag == tag::kUtcTime) {
        year = Digits(t.content, 0, 2);
        year += year < 50 ? 2000 : 1900;
        at = 2;
    } else if (t.tag == tag::kGeneralized) {
        year = Digits(t.content, 0, 4);
        at = 4;
    } else {
        Fail(CRYPT_E_ASN1_BADTAG);
    }
    const int month = Digits(t.content, at, 2), day = Digits(t.content, at + 2, 2);
    const int hour = Digits(t.content, at + 4, 2), minute = Digits(t.content, at + 6, 2);
    int second = 0;
    std::size_t end = at + 8;
    if (end < t.content.size() && t.content[end] != 'Z') {
        second = Digits(t.content, end, 2);
        end += 2;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        Fail(CRYPT_E_ASN1_CORRUPT);
    }
    const std::int64_t unixSeconds =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second;
    // FILETIME counts 100 ns from 1601-01-01; 11644473600 s lie between 1601 and 1970.
    const auto ticks = static_cast<std::uint64_t>(unixSeconds + 11644473600LL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

struct ParsedCert {
    std::uint32_t version = 0;
    View serial;
    View sigAlg;
    View issuer;
    Tlv notBefore, notAfter;
    View subject;
    View spkiContent;
    View spkiWhole;
    View issuerUid, subjectUid;
    View extensions;  // content of the SEQUENCE of extensions
    bool hasExtensions = false;
    ParsedName issuerName, subjectName;
};

ParsedCert ParseCertificate(View der) {
    ParsedCert pc;
    const Tlv cert = der::ReadSingle(der, tag::kSequence);
    Reader outer(cert.content);
    const Tlv tbs = outer.Expect(tag::kSequence);
    outer.Expect(tag::kSequence);
    outer.Expect(tag::kBitString);
    outer.ExpectEnd();
    Reader r(tbs.content);
    if (r.NextIs(0xA0)) {
        Reader v(r.Read().content);
        const Tlv version = v.Expect(tag::kInteger);
        v.ExpectEnd();
        if (version.content.size() != 1 || version.content[0] > 2) {
            Fail(CRYPT_E_ASN1_CORRUPT);
        }
        pc.version = version.content[0];
    }
    pc.serial = r.Expect(tag::kInteger).content;
    if (pc.serial.empty()) {
        Fail(CRYPT_E_ASN1_CORRUPT);
    }
    pc.sigAlg = r.Expect(tag::kSequence).content;
    pc.issuer = r.Expect(tag::kSequence).whole;
    Reader validity(r.Expect(tag::kSequence).content);
    pc.notBefore = validity.Read();
    pc.notAfter = validity.Read();
    validity.ExpectEnd();
    pc.subject = r.Expect(tag::kSequence).whole;
    const Tlv spki = r.Expect(tag::kSequence);
    pc.spkiContent = spki.content;
    pc.spkiWhole = spki.whole;
    if (r.NextIs(0x81)) {
        pc.issuerUid = r.Read().content;
    }
    if (r.NextIs(0x82)) {
        pc.subjectUid = r.Read().content;
    }
    if (r.NextIs(0xA3)) {
        Reader ext(r.Read().content);
        pc.extensions = ext.Expect(tag::kSequence).content;
        ext.ExpectEnd();
        pc.hasExtensions = true;
    }
    r.ExpectEnd();
    // Names are parsed now so that no accessor fails on them later.
    pc.issuerName = ParseName(pc.issuer);
    pc.subjectName = ParseName(pc.subject);
    return pc;
}

void LayoutCertInfo(Arena& a, const ParsedCert& pc) {
    auto* info = a.New<CERT_INFO>();
    info->dwVersion = pc.version;
    info->SerialNumber.cbData = static_cast<DWORD>(pc.serial.size());
    info->SerialNumber.pbData = a.Copy(pc.serial);
    std::reverse(info->SerialNumber.pbData, info->SerialNumber.pbData + pc.serial.size());
    {
        Reader alg(pc.sigAlg);
        info->SignatureAlgorithm.pszObjId = a.Str(der::OidToText(alg.Expect(tag::kOid).content));
        if (!alg.AtEnd()) {
            const View params = alg.Read().whole;
            info->SignatureAlgorithm.Parameters = {static_cast<DWORD>(params.size()),
                                                   a.Copy(params)};
        }
        alg.ExpectEnd();
    }
    info->Issuer = {static_cast<DWORD>(pc.issuer.size()), a.Copy(pc.issuer)};
    info->NotBefore = TimeToFileTime(pc.notBefore);
    info->NotAfter = TimeToFileTime(pc.notAfter);
    info->Subject = {static_cast<DWORD>(pc.subject.size()), a.Copy(pc.subject)};
    {
        Reader r(pc.spkiContent);
        Reader alg(r.Expect(tag::kSequence).content);
        info->SubjectPublicKeyInfo.Algorithm.pszObjId =
            a.Str(der::OidToText(alg.Expect(tag::kOid).content));
        if (!alg.AtEnd()) {
            const View params = alg.Read().whole;
            info->SubjectPublicKeyInfo.Algorithm.Parameters = {static_cast<DWORD>(params.size()),
                                                               a.Copy(params)};
        }
        const View bits = r.Expect(tag::kBitString).content;
        r.ExpectEnd();
        if (bits.empty() || bits[0] > 7) {
            Fail(CRYPT_E_ASN1_CORRUPT);
        }
        info->SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(bits.size() - 1),
                                                a.Copy(bits.subspan(1)), bits[0]};
    }
    if (pc.hasExtensions) {
        std::vector<Tlv> items;
        for (Reader r(pc.extensions); !r.AtEnd();) {
            items.push_back(r.Expect(tag::kSequence));
        }
        info->cExtension = static_cast<DWORD>(items.size());
        info->rgExtension = items.empty() ? nullptr : a.New<CERT_EXTENSION>(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            Reader r(items[i].content);
            info->rgExtension[i].pszObjId = a.Str(der::OidToText(r.Expect(tag::kOid).content));
            if (r.NextIs(tag::kBoolean)) {
                const View b = r.Read().content;
                if (b.size() != 1) {
                    Fail(CRYPT_E_ASN1_CORRUPT);
                }
                info->rgExtension[i].fCritical = b[0] != 0 ? TRUE : FALSE;
            }
            const View value = r.Expect(tag::kOctetString).content;
            info->rgExtension[i].Value = {static_cast<DWORD>(value.size()), a.Copy(value)};
            r.ExpectEnd();
        }
    }
}

}  // namespace

CertContextImpl* CreateContext(View der) {
    auto impl = std::make_unique<CertContextImpl>();
    impl->encoded.assign(der.begin(), der.end());
    // Parsed over our own copy so that every view points into memory the context owns.
    ParsedCert own = ParseCertificate(impl->encoded);
    // One pass into a block that is large enough for any certificate of this size; the exact
    // measuring pass only runs when it is not.
    DWORD size = static_cast<DWORD>(impl->encoded.size() * 4 + 1024);
    impl->info = std::make_unique<BYTE[]>(size);
    try {
        LayoutInto([&](Arena& a) { LayoutCertInfo(a, own); }, impl->info.get(), &size);
    } catch (const der::CApiError& e) {
        if (e.code != ERROR_MORE_DATA) {
            throw;
        }
        impl->info = std::make_unique<BYTE[]>(size);
        LayoutInto([&](Arena& a) { LayoutCertInfo(a, own); }, impl->info.get(), &size);
    }
    impl->spki.assign(own.spkiWhole.begin(), own.spkiWhole.end());
    impl->issuerName = std::move(own.issuerName);
    impl->subjectName = std::move(own.subjectName);
    impl->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    impl->pbCertEncoded = impl->encoded.data();
    impl->cbCertEncoded = static_cast<DWORD>(impl->encoded.size());
    impl->pCertInfo = reinterpret_cast<CERT_INFO*>(impl->info.get());
    impl->hCertStore = nullptr;
    return impl.release();
}

const CertContextImpl* Impl(PCCERT_CONTEXT ctx) {
    return static_cast<const CertContextImpl*>(ctx);
}

namespace {

const CERT_EXTENSION* FindExt(const CERT_INFO* info, const char* oid) {
    for (DWORD i = 0; i < info->cExtension; ++i) {
        if (std::strcmp(info->rgExtension[i].pszObjId, oid) == 0) {
            return &info->rgExtension[i];
        }
    }
    return nullptr;
}

// The alternative names of the subject (or the issuer) as a decoded list; empty when absent or
// undecodable, since a display name never fails.
std::vector<std::pair<DWORD, std::string>> AltNames(const CERT_INFO* info, bool issuer,
                                                    std::vector<Bytes>* directoryNames) {
    std::vector<std::pair<DWORD, std::string>> result;
    const CERT_EXTENSION* ext =
        FindExt(info, issuer ? szOID_ISSUER_ALT_NAME2 : szOID_SUBJECT_ALT_NAME2);
    if (ext == nullptr) {
        return result;
    }
    try {
        DWORD size = 0;
        const View value = AsView(ext->Value);
        LayoutInto([&](Arena& a) { DecodeInto(a, X509_ALTERNATE_NAME, value); }, nullptr, &size);
        auto buf = std::make_unique<BYTE[]>(size);
        LayoutInto([&](Arena& a) { DecodeInto(a, X509_ALTERNATE_NAME, value); }, buf.get(), &size);
        const auto* names = reinterpret_cast<const CERT_ALT_NAME_INFO*>(buf.get());
        for (DWORD i = 0; i < names->cAltEntry; ++i) {
            const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
            if (e.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME) {
                result.emplace_back(e.dwAltNameChoice, e.pwszRfc822Name);
            } else if (e.dwAltNameChoice == CERT_ALT_NAME_DIRECTORY_NAME && directoryNames) {
                const View dn = AsView(e.DirectoryName);
                directoryNames->emplace_back(dn.begin(), dn.end());
            }
        }
    } catch (const der::CApiError&) {
        result.clear();
    }
    return result;
}

bool FindAttr(const ParsedName& name, std::string_view oid, std::string& out) {
    for (const auto& rdn : name) {
        for (const auto& attr : rdn) {
            if (attr.oid == oid) {
                out = AttrValueText(attr);
                return true;
            }
        }
    }
    return false;
}

std::string NameString(const CertContextImpl* ctx, DWORD type, DWORD flags, const void* para) {
    const CERT_INFO* info = ctx->pCertInfo;
    const bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
    const View nameDer = AsView(issuer ? info->Issuer : info->Subject);
    const ParsedName& name = issuer ? ctx->issuerName : ctx->subjectName;
    // The alternative names are decoded only when the name itself does not answer.
    std::vector<Bytes> directoryNames;
    std::vector<std::pair<DWORD, std::string>> alt;
    bool altRead = false;
    auto readAlt = [&] {
        if (!altRead) {
            alt = AltNames(info, issuer, &directoryNames);
            altRead = true;
        }
    };
    std::string text;
    switch (type) {
        case CERT_NAME_EMAIL_TYPE:
            // The first rfc822Name of the alternative names, else the e-mail attribute.
            readAlt();
            for (const auto& [choice, value] : alt) {
                if (choice == CERT_ALT_NAME_RFC822_NAME) {
                    return value;
                }
            }
            FindAttr(name, szOID_RSA_emailAddr, text);
            return text;
        case CERT_NAME_RDN_TYPE: {
            const DWORD strType = para ? *static_cast<const DWORD*>(para) : CERT_SIMPLE_NAME_STR;
            if (name.empty()) {
                readAlt();
                if (!directoryNames.empty()) {
                    return NameToText(directoryNames.front(), strType);
                }
            }
            return NameToText(nameDer, strType);
        }
        case CERT_NAME_ATTR_TYPE: {
            // The first attribute with the OID; an empty name falls back to the first
            // directoryName of the alternative names.
            const char* oid = static_cast<const char*>(para);
            if (oid == nullptr) {
                return {};
            }
            if (name.empty()) {
                readAlt();
                if (!directoryNames.empty()) {
                    FindAttr(ParseName(directoryNames.front()), oid, text);
                }
                return text;
            }
            FindAttr(name, oid, text);
            return text;
        }
        case CERT_NAME_SIMPLE_DISPLAY_TYPE: {
            // The first occurrence of CN, OU, O, then the e-mail attribute, in the name or in
            // the directory names of the alternative names; then an rfc822Name of the
            // alternative names; then the first attribute of the name.
            for (const char* oid : {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME,
                                    szOID_ORGANIZATION_NAME, szOID_RSA_emailAddr}) {
                if (FindAttr(name, oid, text)) {
                    return text;
                }
                readAlt();
                for (const auto& dn : directoryNames) {
                    try {
                        if (FindAttr(ParseName(dn), oid, text)) {
                            return text;
                        }
                    } catch (const der::CApiError&) {
                    }
                }
            }
            readAlt();
            for (const auto& [choice, value] : alt) {
                if (choice == CERT_ALT_NAME_RFC822_NAME) {
                    return value;
                }
            }
            if (!name.empty() && !name.front().empty()) {
                return AttrValueText(name.front().front());
            }
            return {};
        }
        default:
            return {};
    }
}

// ---- stores ------------------------------------------------------------------------------------

struct StoreImpl {
    std::vector<CertContextImpl*> certs;  // one reference each
};

}  // namespace

}  // namespace detail

using namespace detail;

PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE* pbCertEncoded, DWORD cbCertEncoded) {
    PCCERT_CONTEXT result = nullptr;
    Guard([&] {
        if (pbCertEncoded == nullptr || cbCertEncoded == 0) {
            der::Fail(CRYPT_E_ASN1_EOD);
        }
        result = CreateContext(View(pbCertEncoded, cbCertEncoded));
    });
    return result;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext != nullptr) {
        const_cast<CertContextImpl*>(Impl(pCertContext))->refs.fetch_add(1);
    }
    return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext != nullptr) {
        auto* impl = const_cast<CertContextImpl*>(Impl(pCertContext));
        if (impl->refs.fetch_sub(1) == 1) {
            delete impl;
        }
    }
    return TRUE;
}

DWORD CertGetNameString(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                        const void* pvTypePara, char* pszNameString, DWORD cchNameString) {
    std::string text;
    if (pCertContext != nullptr) {
        try {
            text = NameString(Impl(pCertContext), dwType, dwFlags, pvTypePara);
        } catch (const der::CApiError&) {
            text.clear();
        }
    }
    return PutString(text, pszNameString, cchNameString);
}

HCERTSTORE CertOpenSystemStore(HCRYPTPROV, const char* szSubsystemProtocol) {
    StoreImpl* store = nullptr;
    Guard([&] {
        if (szSubsystemProtocol == nullptr) {
            der::Fail(ERROR_INVALID_PARAMETER);
        }
        std::vector<TStoredCertificate> stored;
        try {
            stored = ReadCertStore(szSubsystemProtocol);
        } catch (const EOSError& e) {
            der::Fail(static_cast<DWORD>(e.ErrorCode()));
        }
        auto impl = std::make_unique<StoreImpl>();
        for (const auto& cert : stored) {
            CertContextImpl* ctx = nullptr;
            try {
                ctx = CreateContext(cert.Der);
            } catch (const der::CApiError&) {
                continue;  // a damaged file does not hide the other certificates
            }
            if (cert.Link &&
                ContainerHoldsPublicKey(cert.Link->Container, cert.Link->KeySpec, ctx->spki)) {
                ctx->link = cert.Link;
            }
            impl->certs.push_back(ctx);
        }
        for (auto* ctx : impl->certs) {
            ctx->hCertStore = impl.get();
        }
        store = impl.release();
    });
    return store;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD) {
    auto* store = static_cast<StoreImpl*>(hCertStore);
    if (store != nullptr) {
        for (auto* ctx : store->certs) {
            CertFreeCertificateContext(ctx);
        }
        delete store;
    }
    return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
    auto* store = static_cast<StoreImpl*>(hCertStore);
    if (store == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::size_t next = 0;
    if (pPrevCertContext != nullptr) {
        const auto it = std::find(store->certs.begin(), store->certs.end(), pPrevCertContext);
        next = it == store->certs.end() ? store->certs.size() : (it - store->certs.begin()) + 1;
        CertFreeCertificateContext(pPrevCertContext);  // the enumeration releases the previous one
    }
    if (next >= store->certs.size()) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    return CertDuplicateCertificateContext(store->certs[next]);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData) {
    return Guard([&] {
        if (pCertContext == nullptr || pcbData == nullptr) {
            der::Fail(ERROR_INVALID_PARAMETER);
        }
        const CertContextImpl* impl = Impl(pCertContext);
        switch (dwPropId) {
            case CERT_SHA1_HASH_PROP_ID:
                PutBytes(Sha1(impl->encoded), static_cast<BYTE*>(pvData), pcbData);
                return;
            case CERT_KEY_SPEC_PROP_ID: {
                if (!impl->link) {
                    der::Fail(CRYPT_E_NOT_FOUND);
                }
                const DWORD spec = impl->link->KeySpec;
                PutBytes(Bytes(reinterpret_cast<const BYTE*>(&spec),
                               reinterpret_cast<const BYTE*>(&spec) + sizeof spec),
                         static_cast<BYTE*>(pvData), pcbData);
                return;
            }
            case CERT_KEY_PROV_INFO_PROP_ID: {
                if (!impl->link) {
                    der::Fail(CRYPT_E_NOT_FOUND);
                }
                const TCertKeyLink link = *impl->link;
                LayoutInto(
                    [&](Arena& a) {
                        auto* info = a.New<CRYPT_KEY_PROV_INFO>();
                        info->pwszContainerName = a.Str(link.Container);
                        info->pwszProvName = a.Str(link.Provider);
                        info->dwProvType = link.ProviderType;
                        info->dwKeySpec = link.KeySpec;
                    },
                    pvData, pcbData);
                return;
            }
            default:
                der::Fail(CRYPT_E_NOT_FOUND);
        }
    });
}

}  // namespace velm::capi

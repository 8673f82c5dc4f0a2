// Encoding and decoding of the X.509 structures, and names to text and back.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>

#include "quillhost/wcrypto/CApiInternal.h"

namespace velm::capi {

namespace {
// Each thread starts with 0 and sees only the codes it set itself, which keeps the last error per
// thread as CApi.h promises.
thread_local DWORD tLastError = 0;
}

DWORD GetLastError() {
    return tLastError;
}

void SetLastError(DWORD code) {
    tLastError = code;
}

namespace detail {

using der::Fail;
using der::Reader;
using der::Tlv;
namespace tag = der::tag;

// Two modes. With base_ set, this hands out aligned offsets inside the caller's buffer and throws
// ArenaFull past size_. Without base_ it is a measuring pass: used_ still grows exactly as the
// filling pass will, so it ends at the size needed, while the layout code writes into scratch
// memory.
void* Arena::Alloc(std::size_t n, std::size_t align) {
    // Rounds the offset up to the alignment. For example, used_ = 13 with align = 8 gives start =
    // 16, and used_ becomes 16 + n.
    const std::size_t start = (used_ + align - 1) / align * align;
    used_ = start + n;
    if (base_ != nullptr) {
        if (used_ > size_) {
            throw ArenaFull{};
        }
        return base_ + start;
    }
    // Measuring: memory from 16 KB scratch blocks (larger requests get their own).
    constexpr std::size_t kBlock = 16384;
    // Padding that aligns the actual scratch address. For an address ending in 5 and align 8, pad
    // is 3.
    const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(blockNext_) % align) % align;
    if (blockNext_ == nullptr || pad + n > blockFree_) {
        // A fresh block holds at least n + align bytes, so a request larger than 16 KB still fits
        // after its address is aligned.
        const std::size_t size = std::max(kBlock, n + align);
        scratch_.push_back(std::make_unique<BYTE[]>(size));
        blockNext_ = scratch_.back().get();
        blockFree_ = size;
        const std::size_t p2 =
            (align - reinterpret_cast<std::uintptr_t>(blockNext_) % align) % align;
        blockNext_ += p2;
        blockFree_ -= p2;
    } else {
        blockNext_ += pad;
        blockFree_ -= pad;
    }
    BYTE* p = blockNext_;
    // Scratch memory is zeroed, so fields that the layout code leaves unset (absent optional
    // parts) read as zero or null.
    std::memset(p, 0, n);
    blockNext_ += n;
    blockFree_ -= n;
    return p;
}

// Empty input takes no space and gives nullptr, so a blob set from it is {0, nullptr}, which
// AsView again reads as empty.
BYTE* Arena::Copy(View bytes) {
    if (bytes.empty()) {
        return nullptr;
    }
    auto* p = static_cast<BYTE*>(Alloc(bytes.size(), 1));
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

// Space is always taken for the terminator, so an empty text becomes "" and never a null pointer.
char* Arena::Str(std::string_view text) {
    auto* p = static_cast<char*>(Alloc(text.size() + 1, 1));
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

// Size-then-fill. With a null buffer only the size is reported. A buffer that is too small gets
// the needed size in *pcb, and Fail throws ERROR_MORE_DATA, so nothing is copied. Otherwise the
// bytes are copied and *pcb is set to their count.
void PutBytes(const Bytes& bytes, BYTE* out, DWORD* pcb) {
    if (out != nullptr) {
        if (*pcb < bytes.size()) {
            *pcb = static_cast<DWORD>(bytes.size());
            Fail(ERROR_MORE_DATA);
        }
        std::memcpy(out, bytes.data(), bytes.size());
    }
    *pcb = static_cast<DWORD>(bytes.size());
}

// Without a buffer, returns the length the text needs including its terminator. With one,
// truncates to csz - 1 characters and returns the number written including the terminator. For
// example, "abc" with csz = 2 writes "a" and returns 2.
DWORD PutString(const std::string& text, char* out, DWORD csz) {
    if (out == nullptr || csz == 0) {
        return static_cast<DWORD>(text.size() + 1);
    }
    const std::size_t n = std::min<std::size_t>(text.size(), csz - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<DWORD>(n + 1);
}

// A zero count or a null pointer both give an empty view, so callers need not check both fields.
View AsView(const CRYPT_INTEGER_BLOB& blob) {
    if (blob.cbData == 0 || blob.pbData == nullptr) {
        return {};
    }
    return View(blob.pbData, blob.cbData);
}

namespace {

void SetBlob(Arena& a, CRYPT_INTEGER_BLOB& blob, View bytes) {
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = a.Copy(bytes);
}

// INTEGER contents are stored least significant byte first, as CryptoAPI keeps them.
void SetReversedBlob(Arena& a, CRYPT_INTEGER_BLOB& blob, View bytes) {
    SetBlob(a, blob, bytes);
    // Copy returns null for empty content, so there is nothing to reverse. Content 01 02 is stored
    // as 02 01.
    if (blob.pbData != nullptr) {
        std::reverse(blob.pbData, blob.pbData + blob.cbData);
    }
}

// The first content byte is the count of unused bits in the last byte (0 to 7). A BIT STRING with
// no data bytes must give 0. For example, content 03 A8 gives cUnusedBits 3 and one data byte A8.
void SetBits(Arena& a, CRYPT_BIT_BLOB& bits, View content) {
    if (content.empty()) {
        Fail(CRYPT_E_ASN1_CORRUPT);
    }
    if (content[0] > 7 || (content.size() == 1 && content[0] != 0)) {
        Fail(CRYPT_E_ASN1_CORRUPT);
    }
    bits.cUnusedBits = content[0];
    bits.cbData = static_cast<DWORD>(content.size() - 1);
    bits.pbData = a.Copy(content.subspan(1));
}

// A DER INTEGER up to 0xFFFFFFFF can take five bytes with a leading 00 (00 FF FF FF FF). A value
// that is empty, negative (high bit set) or longer than five bytes fails, and so does a five-byte
// value that is still above 32 bits.
DWORD SmallUnsigned(View content) {
    if (content.empty() || content.size() > 5 || (content[0] & 0x80)) {
        Fail(CRYPT_E_ASN1_LARGE);
    }
    std::uint64_t v = 0;
    for (auto b : content) {
        v = (v << 8) | b;
    }
    if (v > 0xFFFFFFFFu) {
        Fail(CRYPT_E_ASN1_LARGE);
    }
    return static_cast<DWORD>(v);
}

// DER booleans are one byte; any nonzero byte counts as true.
bool BooleanValue(View content) {
    if (content.size() != 1) {
        Fail(CRYPT_E_ASN1_CORRUPT);
    }
    return content[0] != 0;
}

// Parameters keep the whole TLV of the optional parameters element (for example 05 00), so the
// encoder can append it unchanged. When they are absent, no blob is set.
void LayoutAlgorithm(Arena& a, CRYPT_ALGORITHM_IDENTIFIER& alg, View content) {
    Reader r(content);
    alg.pszObjId = a.Str(der::OidToText(r.Expect(tag::kOid).content));
    if (!r.AtEnd()) {
        SetBlob(a, alg.Parameters, r.Read().whole);
    }
    r.ExpectEnd();
}

void LayoutPublicKeyInfo(Arena& a, CERT_PUBLIC_KEY_INFO& info, View content) {
    Reader r(content);
    LayoutAlgorithm(a, info.Algorithm, r.Expect(tag::kSequence).content);
    SetBits(a, info.PublicKey, r.Expect(tag::kBitString).content);
    r.ExpectEnd();
}

// The items are collected first so that the CERT_EXTENSION array is allocated in one piece with
// its final count, and only then filled. fCritical is set only when the optional BOOLEAN is
// present.
void LayoutExtensions(Arena& a, DWORD& count, CERT_EXTENSION*& list, View seqContent) {
    std::vector<Tlv> items;
    for (Reader r(seqContent); !r.AtEnd();) {
        items.push_back(r.Expect(tag::kSequence));
    }
    count = static_cast<DWORD>(items.size());
    list = items.empty() ? nullptr : a.New<CERT_EXTENSION>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        Reader r(items[i].content);
        list[i].pszObjId = a.Str(der::OidToText(r.Expect(tag::kOid).content));
        if (r.NextIs(tag::kBoolean)) {
            list[i].fCritical = BooleanValue(r.Read().content) ? TRUE : FALSE;
        }
        SetBlob(a, list[i].Value, r.Expect(tag::kOctetString).content);
        r.ExpectEnd();
    }
}

// Context tags of the GeneralName choices. Text forms are copied as terminated strings; the other,
// X.400 and EDI names keep their whole TLV; an IP address keeps its raw content bytes; a
// registered ID becomes dotted text. Any other tag fails with CRYPT_E_ASN1_BADTAG.
void LayoutAltNames(Arena& a, CERT_ALT_NAME_INFO& info, View seqContent) {
    std::vector<Tlv> items;
    for (Reader r(seqContent); !r.AtEnd();) {
        items.push_back(r.Read());
    }
    info.cAltEntry = static_cast<DWORD>(items.size());
    info.rgAltEntry = items.empty() ? nullptr : a.New<CERT_ALT_NAME_ENTRY>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        CERT_ALT_NAME_ENTRY& e = info.rgAltEntry[i];
        const Tlv& t = items[i];
        const std::string text(t.content.begin(), t.content.end());
        switch (t.tag) {
            case 0xA0:
                e.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
                SetBlob(a, e.Encoded, t.whole);
                break;
            case 0x81:
                e.dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
                e.pwszRfc822Name = a.Str(text);
                break;
            case 0x82:
                e.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
                e.pwszDNSName = a.Str(text);
                break;
            case 0xA3:
                e.dwAltNameChoice = CERT_ALT_NAME_X400_ADDRESS;
                SetBlob(a, e.Encoded, t.whole);
                break;
            case 0xA4: {
                e.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
                Reader inner(t.content);
                // [4] is explicit and must hold exactly one Name SEQUENCE. The blob keeps that
                // whole SEQUENCE, which is the form ParseName and NameToText read.
                const Tlv name = inner.Expect(tag::kSequence);
                inner.ExpectEnd();
                SetBlob(a, e.DirectoryName, name.whole);
                break;
            }
            case 0xA5:
                e.dwAltNameChoice = CERT_ALT_NAME_EDI_PARTY_NAME;
                SetBlob(a, e.Encoded, t.whole);
                break;
            case 0x86:
                e.dwAltNameChoice = CERT_ALT_NAME_URL;
                e.pwszURL = a.Str(text);
                break;
            case 0x87:
                e.dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
                SetBlob(a, e.IPAddress, t.content);
                break;
            case 0x88:
                e.dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
                e.pszRegisteredID = a.Str(der::OidToText(t.content));
                break;
            default:
                Fail(CRYPT_E_ASN1_BADTAG);
        }
    }
}

// Tags that are not string kinds (for example SEQUENCE) map to CERT_RDN_ENCODED_BLOB, whose value
// then keeps the whole TLV.
DWORD ValueTypeOfTag(std::uint8_t t) {
    switch (t) {
        case tag::kOctetString:
            return CERT_RDN_OCTET_STRING;
        case tag::kNumeric:
            return CERT_RDN_NUMERIC_STRING;
        case tag::kPrintable:
            return CERT_RDN_PRINTABLE_STRING;
        case tag::kTeletex:
            return CERT_RDN_TELETEX_STRING;
        case tag::kVideotex:
            return CERT_RDN_VIDEOTEX_STRING;
        case tag::kIa5:
            return CERT_RDN_IA5_STRING;
        case tag::kGraphic:
            return CERT_RDN_GRAPHIC_STRING;
        case tag::kVisible:
            return CERT_RDN_VISIBLE_STRING;
        case tag::kGeneral:
            return CERT_RDN_GENERAL_STRING;
        case tag::kUniversal:
            return CERT_RDN_UNIVERSAL_STRING;
        case tag::kBmp:
            return CERT_RDN_BMP_STRING;
        case tag::kUtf8:
            return CERT_RDN_UTF8_STRING;
        default:
            return CERT_RDN_ENCODED_BLOB;
    }
}

// Encoded blobs keep the whole TLV. The BMP, Universal and UTF-8 kinds are converted to UTF-8
// bytes. Every other kind keeps its raw content bytes, which RdnValueText later reads back.
void LayoutNameValue(Arena& a, CERT_NAME_VALUE& value, const Tlv& t) {
    value.dwValueType = ValueTypeOfTag(t.tag);
    switch (value.dwValueType) {
        case CERT_RDN_ENCODED_BLOB:
            SetBlob(a, value.Value, t.whole);
            break;
        case CERT_RDN_UNIVERSAL_STRING:
        case CERT_RDN_BMP_STRING:
        case CERT_RDN_UTF8_STRING: {
            std::string text;
            der::StringValueToUtf8(t.tag, t.content, text);
            SetBlob(a, value.Value, View(reinterpret_cast<const BYTE*>(text.data()), text.size()));
            break;
        }
        default:
            SetBlob(a, value.Value, t.content);
    }
}

std::uintptr_t Number(LPCSTR_STRUCT type) {
    return reinterpret_cast<std::uintptr_t>(type);
}

// Struct types up to 0xFFFF are the small numbers passed as pointers; anything larger is taken as
// a pointer to OID text.
bool IsNumber(LPCSTR_STRUCT type) {
    return Number(type) <= 0xFFFF;
}

}  // namespace

// Maps an extension OID to the numeric struct type that handles it. Null and numeric types pass
// through unchanged, and an unknown OID gives nullptr. Both subject and issuer alternative names
// map to X509_ALTERNATE_NAME.
LPCSTR_STRUCT StructTypeOf(LPCSTR_STRUCT type) {
    if (type == nullptr || IsNumber(type)) {
        return type;
    }
    const std::string_view oid(type);
    struct Entry {
        std::string_view oid;
        LPCSTR_STRUCT type;
    };
    const Entry table[] = {
        {szOID_AUTHORITY_KEY_IDENTIFIER, X509_AUTHORITY_KEY_ID},
        {szOID_AUTHORITY_KEY_IDENTIFIER2, X509_AUTHORITY_KEY_ID2},
        {szOID_BASIC_CONSTRAINTS, X509_BASIC_CONSTRAINTS},
        {szOID_BASIC_CONSTRAINTS2, X509_BASIC_CONSTRAINTS2},
        {szOID_CRL_DIST_POINTS, X509_CRL_DIST_POINTS},
        {szOID_ENHANCED_KEY_USAGE, X509_ENHANCED_KEY_USAGE},
        {szOID_SUBJECT_ALT_NAME2, X509_ALTERNATE_NAME},
        {szOID_ISSUER_ALT_NAME2, X509_ALTERNATE_NAME},
        {szOID_CERT_EXTENSIONS, X509_EXTENSIONS},
        {"1.2.840.113549.1.9.14", X509_EXTENSIONS},
    };
    for (const auto& e : table) {
        if (e.oid == oid) {
            return e.type;
        }
    }
    return nullptr;
}

// Each case allocates its top structure before anything else, so that structure comes first in the
// arena, and the strings and arrays it points to follow it.
void DecodeInto(Arena& a, LPCSTR_STRUCT type, View encoded) {
    const LPCSTR_STRUCT t = StructTypeOf(type);
    if (t == nullptr) {
        Fail(ERROR_FILE_NOT_FOUND);  // no decoder installed for the OID
    }
    switch (Number(t)) {
        case 5: {  // X509_EXTENSIONS
            auto* info = a.New<CERT_EXTENSIONS>();
            const Tlv seq = der::ReadSingle(encoded, tag::kSequence);
            LayoutExtensions(a, info->cExtension, info->rgExtension, seq.content);
            return;
        }
        case 6: {  // X509_NAME_VALUE
            auto* value = a.New<CERT_NAME_VALUE>();
            // Any single element is accepted as a name value, whatever its tag, but nothing may
            // follow it.
            Reader r(encoded);
            const Tlv t1 = r.Read();
            r.ExpectEnd();
            LayoutNameValue(a, *value, t1);
            return;
        }
        case 8: {  // X509_PUBLIC_KEY_INFO
            auto* info = a.New<CERT_PUBLIC_KEY_INFO>();
            LayoutPublicKeyInfo(a, *info, der::ReadSingle(encoded, tag::kSequence).content);
            return;
        }
        case 9: {  // X509_AUTHORITY_KEY_ID
            auto* info = a.New<CERT_AUTHORITY_KEY_ID_INFO>();
            Reader r(der::ReadSingle(encoded, tag::kSequence).content);
            // The optional [0] key id, [1] issuer and [2] serial are read only in this order.
            // Anything out of order or extra is left over and fails at ExpectEnd. The [1] issuer
            // keeps its content bytes as they are.
            if (r.NextIs(0x80)) {
                SetBlob(a, info->KeyId, r.Read().content);
            }
            if (r.NextIs(0xA1)) {
                SetBlob(a, info->CertIssuer, r.Read().content);
            }
            if (r.NextIs(0x82)) {
                SetReversedBlob(a, info->CertSerialNumber, r.Read().content);
            }
            r.ExpectEnd();
            return;
        }
        case 12: {  // X509_ALTERNATE_NAME
            auto* info = a.New<CERT_ALT_NAME_INFO>();
            LayoutAltNames(a, *info, der::ReadSingle(encoded, tag::kSequence).content);
            return;
        }
        case 13: {  // X509_BASIC_CONSTRAINTS
            auto* info = a.New<CERT_BASIC_CONSTRAINTS_INFO>();
            Reader r(der::ReadSingle(encoded, tag::kSequence).content);
            // The subject-type BIT STRING is required; the path length and the subtree list are
            // optional. Each subtree is a Name SEQUENCE kept whole.
            SetBits(a, info->SubjectType, r.Expect(tag::kBitString).content);
            if (r.NextIs(tag::kInteger)) {
                info->fPathLenConstraint = TRUE;
                info->dwPathLenConstraint = SmallUnsigned(r.Read().content);
            }
            if (r.NextIs(tag::kSequence)) {
                std::vector<Tlv> names;
                for (Reader s(r.Read().content); !s.AtEnd();) {
                    names.push_back(s.Expect(tag::kSequence));
                }
                info->cSubtreesConstraint = static_cast<DWORD>(names.size());
                info->rgSubtreesConstraint =
                    names.empty() ? nullptr : a.New<CERT_NAME_BLOB>(names.size());
                for (std::size_t i = 0; i < names.size(); ++i) {
                    SetBlob(a, info->rgSubtreesConstraint[i], names[i].whole);
                }
            }
            r.ExpectEnd();
            return;
        }
        case 15: {  // X509_BASIC_CONSTRAINTS2
            auto* info = a.New<CERT_BASIC_CONSTRAINTS2_INFO>();
            Reader r(der::ReadSingle(encoded, tag::kSequence).content);
            // The cA BOOLEAN and the path length are both optional, and either can appear without
            // the other; an absent cA leaves fCA unset.
            if (r.NextIs(tag::kBoolean)) {
                info->fCA = BooleanValue(r.Read().content) ? TRUE : FALSE;
            }
            if (r.NextIs(tag::kInteger)) {
                info->fPathLenConstraint = TRUE;
                info->dwPathLenConstraint = SmallUnsigned(r.Read().content);
            }
            r.ExpectEnd();
            return;
        }
        case 31: {  // X509_AUTHORITY_KEY_ID2
            auto* info = a.New<CERT_AUTHORITY_KEY_ID2_INFO>();
            Reader r(der::ReadSingle(encoded, tag::kSequence).content);
            if (r.NextIs(0x80)) {
                SetBlob(a, info->KeyId, r.Read().content);
            }
            if (r.NextIs(0xA1)) {
                // Unlike X509_AUTHORITY_KEY_ID, the v2 form decodes the [1] issuer into
                // alternative-name entries instead of keeping its bytes.
                LayoutAltNames(a, info->AuthorityCertIssuer, r.Read().content);
            }
            if (r.NextIs(0x82)) {
                SetReversedBlob(a, info->AuthorityCertSerialNumber, r.Read().content);
            }
            r.ExpectEnd();
            return;
        }
        case 34: {  // X509_SEQUENCE_OF_ANY
            auto* info = a.New<CRYPT_SEQUENCE_OF_ANY>();
            std::vector<Tlv> items;
            // Elements of any tag are accepted, and each is kept as its whole TLV.
            for (Reader r(der::ReadSingle(encoded, tag::kSequence).content); !r.AtEnd();) {
                items.push_back(r.Read());
            }
            info->cValue = static_cast<DWORD>(items.size());
            info->rgValue = items.empty() ? nullptr : a.New<CRYPT_DER_BLOB>(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) {
                SetBlob(a, info->rgValue[i], items[i].whole);
            }
            return;
        }
        case 35: {  // X509_CRL_DIST_POINTS
            auto* info = a.New<CRL_DIST_POINTS_INFO>();
            std::vector<Tlv> points;
            for (Reader r(der::ReadSingle(encoded, tag::kSequence).content); !r.AtEnd();) {
                points.push_back(r.Expect(tag::kSequence));
            }
            info->cDistPoint = static_cast<DWORD>(points.size());
            info->rgDistPoint = points.empty() ? nullptr : a.New<CRL_DIST_POINT>(points.size());
            for (std::size_t i = 0; i < points.size(); ++i) {
                CRL_DIST_POINT& p = info->rgDistPoint[i];
                Reader r(points[i].content);
                // The [0] distribution point name wraps exactly one choice. [0] fullName is
                // decoded as alternative names; [1] relative name records only the choice, and
                // none of its data is kept. The reasons ([1], tag 0x81) and the CRL issuer ([2])
                // are optional and follow in that order.
                if (r.NextIs(0xA0)) {
                    Reader name(r.Read().content);
                    const Tlv choice = name.Read();
                    name.ExpectEnd();
                    if (choice.tag == 0xA0) {
                        p.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
                        LayoutAltNames(a, p.DistPointName.FullName, choice.content);
                    } else if (choice.tag == 0xA1) {
                        p.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_ISSUER_RDN_NAME;
                    } else {
                        Fail(CRYPT_E_ASN1_BADTAG);
                    }
                }
                if (r.NextIs(0x81)) {
                    SetBits(a, p.ReasonFlags, r.Read().content);
                }
                if (r.NextIs(0xA2)) {
                    LayoutAltNames(a, p.CRLIssuer, r.Read().content);
                }
                r.ExpectEnd();
            }
            return;
        }
        case 36: {  // X509_ENHANCED_KEY_USAGE
            auto* info = a.New<CERT_ENHKEY_USAGE>();
            std::vector<std::string> oids;
            for (Reader r(der::ReadSingle(encoded, tag::kSequence).content); !r.AtEnd();) {
                // Every element must be an OID. The dotted texts are gathered first, then a
                // pointer array of that size is allocated and each entry gets its own terminated
                // copy.
                oids.push_back(der::OidToText(r.Expect(tag::kOid).content));
            }
            info->cUsageIdentifier = static_cast<DWORD>(oids.size());
            info->rgpszUsageIdentifier = oids.empty() ? nullptr : a.New<char*>(oids.size());
            for (std::size_t i = 0; i < oids.size(); ++i) {
                info->rgpszUsageIdentifier[i] = a.Str(oids[i]);
            }
            return;
        }
        default:
            // Numeric types with no decoder here, such as X509_CERT_REQUEST_TO_BE_SIGNED (4), also
            // fail with ERROR_FILE_NOT_FOUND.
            Fail(ERROR_FILE_NOT_FOUND);
    }
}

namespace {

// Parameters are appended raw, so they must already be a complete DER element. Empty parameters
// are left out entirely rather than written as NULL.
Bytes EncodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg) {
    if (alg.pszObjId == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
    }
    Bytes content = der::EncodeOid(alg.pszObjId);
    der::Append(content, AsView(alg.Parameters));
    return der::Encode(tag::kSequence, content);
}

Bytes EncodeBits(const CRYPT_BIT_BLOB& bits) {
    // The unused-bit count is masked to 0 to 7, and the data bytes are appended as given.
    Bytes content{static_cast<BYTE>(bits.cUnusedBits & 7)};
    if (bits.cbData != 0) {
        der::Append(content, View(bits.pbData, bits.cbData));
    }
    return der::Encode(tag::kBitString, content);
}

Bytes EncodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info) {
    Bytes content = EncodeAlgorithm(info.Algorithm);
    der::Append(content, EncodeBits(info.PublicKey));
    return der::Encode(tag::kSequence, content);
}

Bytes EncodeExtensionList(DWORD count, const CERT_EXTENSION* list) {
    Bytes content;
    for (DWORD i = 0; i < count; ++i) {
        Bytes ext = der::EncodeOid(list[i].pszObjId != nullptr ? list[i].pszObjId : "");
        // The critical flag is written as BOOLEAN TRUE (01 01 FF) only when set; when it is clear
        // the element is omitted, since DER leaves out the default FALSE.
        if (list[i].fCritical) {
            der::Append(ext, Bytes{tag::kBoolean, 1, 0xFF});
        }
        der::Append(ext, der::Encode(tag::kOctetString, AsView(list[i].Value)));
        der::Append(content, der::Encode(tag::kSequence, ext));
    }
    return der::Encode(tag::kSequence, content);
}

Bytes EncodeRequestInfo(const CERT_REQUEST_INFO& info) {
    // An empty subject becomes the empty Name 30 00. A non-empty subject must parse as one
    // SEQUENCE and is copied unchanged.
    Bytes content = der::EncodeUnsigned(info.dwVersion);
    const View subject = AsView(info.Subject);
    if (subject.empty()) {
        der::Append(content, Bytes{tag::kSequence, 0});
    } else {
        der::ReadSingle(subject, tag::kSequence);  // must be an encoded name
        der::Append(content, subject);
    }
    der::Append(content, EncodePublicKeyInfo(info.SubjectPublicKeyInfo));
    Bytes attrs;
    // Each attribute value must already be DER. The values are concatenated in the given order
    // inside a SET, and each attribute becomes SEQUENCE { OID, SET }.
    for (DWORD i = 0; i < info.cAttribute; ++i) {
        const CRYPT_ATTRIBUTE& at = info.rgAttribute[i];
        Bytes values;
        for (DWORD k = 0; k < at.cValue; ++k) {
            der::Append(values, AsView(at.rgValue[k]));
        }
        Bytes one = der::EncodeOid(at.pszObjId != nullptr ? at.pszObjId : "");
        der::Append(one, der::Encode(tag::kSet, values));
        der::Append(attrs, der::Encode(tag::kSequence, one));
    }
    // The [0] attributes element is always written, even with no attributes (A0 00).
    der::Append(content, der::Encode(0xA0, attrs));
    return der::Encode(tag::kSequence, content);
}

// Only the request info (4), extensions (5), public key info (8), sequence of any (34) and
// enhanced key usage (36) can be encoded. Other known types fail with ERROR_FILE_NOT_FOUND, and a
// null info fails with ERROR_INVALID_PARAMETER.
Bytes EncodeStruct(LPCSTR_STRUCT type, const void* info) {
    const LPCSTR_STRUCT t = StructTypeOf(type);
    if (t == nullptr) {
        Fail(ERROR_FILE_NOT_FOUND);
    }
    if (info == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
    }
    switch (Number(t)) {
        case 4:
            return EncodeRequestInfo(*static_cast<const CERT_REQUEST_INFO*>(info));
        case 5: {
            const auto* exts = static_cast<const CERT_EXTENSIONS*>(info);
            return EncodeExtensionList(exts->cExtension, exts->rgExtension);
        }
        case 8:
            return EncodePublicKeyInfo(*static_cast<const CERT_PUBLIC_KEY_INFO*>(info));
        case 34: {
            const auto* seq = static_cast<const CRYPT_SEQUENCE_OF_ANY*>(info);
            Bytes content;
            for (DWORD i = 0; i < seq->cValue; ++i) {
                der::Append(content, AsView(seq->rgValue[i]));
            }
            return der::Encode(tag::kSequence, content);
        }
        case 36: {
            const auto* usage = static_cast<const CERT_ENHKEY_USAGE*>(info);
            Bytes content;
            for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
                const char* oid = usage->rgpszUsageIdentifier[i];
                der::Append(content, der::EncodeOid(oid != nullptr ? oid : ""));
            }
            return der::Encode(tag::kSequence, content);
        }
        default:
            Fail(ERROR_FILE_NOT_FOUND);
    }
}

}  // namespace

// Returns the encoding directly as bytes, without the size-then-fill protocol of
// CryptEncodeObject; failures still come through Fail.
Bytes EncodeStructBytes(LPCSTR_STRUCT type, const void* info) {
    return EncodeStruct(type, info);
}

// ---- names -------------------------------------------------------------------------------------

ParsedName ParseName(View nameDer) {
    // A Name is a SEQUENCE of SETs, each SET holding SEQUENCE { OID, value }. The RDNs and their
    // attributes keep their encoded order. Values are kept as tag, content and whole TLV,
    // uninterpreted, and an empty SET gives an empty RDN.
    ParsedName name;
    const Tlv seq = der::ReadSingle(nameDer, tag::kSequence);
    for (Reader rdns(seq.content); !rdns.AtEnd();) {
        const Tlv set = rdns.Expect(tag::kSet);
        std::vector<NameAttr> rdn;
        for (Reader attrs(set.content); !attrs.AtEnd();) {
            Reader at(attrs.Expect(tag::kSequence).content);
            NameAttr attr;
            attr.oid = der::OidToText(at.Expect(tag::kOid).content);
            const Tlv value = at.Read();
            at.ExpectEnd();
            attr.tag = value.tag;
            attr.content = value.content;
            attr.whole = value.whole;
            rdn.push_back(attr);
        }
        name.push_back(std::move(rdn));
    }
    return name;
}

// Two upper-case digits per byte, high nibble first. For example, {0x0A, 0xFF} gives "0AFF".
std::string HexUpper(View bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// A string kind that converts to UTF-8 is shown as its text. An OCTET STRING shows only its
// content in hex (04 02 01 02 gives "#0102"); any other encoding shows its whole TLV.
std::string AttrValueText(const NameAttr& attr) {
    std::string text;
    if (der::StringValueToUtf8(attr.tag, attr.content, text)) {
        return text;
    }
    // Octet strings and other encodings are shown in hexadecimal after "#".
    return "#" + HexUpper(attr.tag == tag::kOctetString ? attr.content : attr.whole);
}

namespace {

struct KeyEntry {
    std::string_view key;
    std::string_view oid;
};

// The X.500 keys CertNameToStr writes for CERT_X500_NAME_STR; other OIDs are written as
// "OID." followed by the dotted OID.
constexpr KeyEntry kX500Keys[] = {
    {"CN", "2.5.4.3"},
    {"L", "2.5.4.7"},
    {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},
    {"E", "1.2.840.113549.1.9.1"},
    {"C", "2.5.4.6"},
    {"S", "2.5.4.8"},
    {"STREET", "2.5.4.9"},
    {"T", "2.5.4.12"},
    {"G", "2.5.4.42"},
    {"I", "2.5.4.43"},
    {"SN", "2.5.4.4"},
    {"SERIALNUMBER", "2.5.4.5"},
    {"DC", "0.9.2342.19200300.100.1.25"},
    {"Description", "2.5.4.13"},
    {"PostalCode", "2.5.4.17"},
    {"POBox", "2.5.4.18"},
    {"Phone", "2.5.4.20"},
};

// Further keys CertStrToName accepts.
constexpr KeyEntry kX500Aliases[] = {
    {"ST", "2.5.4.8"},          {"TITLE", "2.5.4.12"},
    {"GivenName", "2.5.4.42"},  {"Email", "1.2.840.113549.1.9.1"},
    {"X21Address", "2.5.4.24"}, {"dnQualifier", "2.5.4.46"},
};

// Byte-by-byte comparison that ignores case, used for key names, so "cn" matches "CN" and "oid."
// matches "OID.".
bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) {
            return false;
        }
    }
    return true;
}

// RFC 1779 quoting as CertNameToStr does it: quoted when empty, with a leading or trailing
// blank, or with one of , + = " newline < > # ; inside; an embedded quote is doubled.
std::string QuoteValue(const std::string& value) {
    // For example, Smith, J becomes "Smith, J" and a"b becomes "a""b". Only a blank at either end
    // counts; inner blanks need no quotes.
    bool quote = value.empty() || value.front() == ' ' || value.back() == ' ';
    for (char c : value) {
        if (std::string_view(",+=\"\n<>#;").find(c) != std::string_view::npos) {
            quote = true;
        }
    }
    if (!quote) {
        return value;
    }
    std::string out = "\"";
    for (char c : value) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

}  // namespace

// Looks only in kX500Keys, so output uses the first names (S, not ST). An empty result tells
// NameToText to write "OID." followed by the dotted OID.
std::string_view X500Key(std::string_view oid) {
    for (const auto& e : kX500Keys) {
        if (e.oid == oid) {
            return e.key;
        }
    }
    return {};
}

// The low 16 bits select the kind and the high bits hold the flags. The semicolon flag beats the
// CRLF flag, and ", " is the default. The reverse flag reverses the RDN order but not the order of
// attributes inside one RDN. For example, a name encoded as C=RU then CN=A gives "C=RU, CN=A", or
// "CN=A, C=RU" when reversed.
std::string NameToText(View nameDer, DWORD strType) {
    const ParsedName name = ParseName(nameDer);
    const DWORD kind = strType & 0xFFFF;
    const char* rdnSep = (strType & CERT_NAME_STR_SEMICOLON_FLAG) ? "; "
                         : (strType & CERT_NAME_STR_CRLF_FLAG)    ? "\r\n"
                                                                  : ", ";
    const char* plusSep = (strType & CERT_NAME_STR_NO_PLUS_FLAG) ? " " : " + ";
    std::vector<std::size_t> order(name.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = (strType & CERT_NAME_STR_REVERSE_FLAG) ? name.size() - 1 - i : i;
    }
    std::string out;
    bool firstRdn = true;
    for (std::size_t idx : order) {
        if (!firstRdn) {
            out += rdnSep;
        }
        firstRdn = false;
        bool firstAttr = true;
        for (const NameAttr& attr : name[idx]) {
            if (!firstAttr) {
                out += plusSep;
            }
            firstAttr = false;
            // Kinds other than OID and X.500 (such as CERT_SIMPLE_NAME_STR) write only the values,
            // with no key.
            if (kind == CERT_OID_NAME_STR) {
                out += attr.oid + "=";
            } else if (kind == CERT_X500_NAME_STR) {
                const std::string_view key = X500Key(attr.oid);
                out += key.empty() ? "OID." + attr.oid + "=" : std::string(key) + "=";
            }
            const std::string value = AttrValueText(attr);
            out += (strType & CERT_NAME_STR_NO_QUOTING_FLAG) ? value : QuoteValue(value);
        }
    }
    return out;
}

namespace {

// The PrintableString alphabet: letters, digits, blank and ' ( ) + , - . / : = ?.
bool IsPrintableChar(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
}

// Chooses the string kind CertStrToName would: IA5 for e-mail and domain components,
// printable when every character allows it, otherwise UTF-8 or (by default) BMP.
Bytes EncodeNameValue(std::string_view oid, const std::string& value, DWORD flags) {
    // E-mail (1.2.840.113549.1.9.1) and domain-component values made only of ASCII become IA5.
    // "Test Unit-1" becomes PrintableString. Non-ASCII text becomes BMP unless the UTF-8 flag is
    // set, and a non-ASCII e-mail falls through to those later rules.
    const bool ascii = std::all_of(value.begin(), value.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if ((oid == "1.2.840.113549.1.9.1" || oid == "0.9.2342.19200300.100.1.25") && ascii) {
        return der::Encode(tag::kIa5,
                           View(reinterpret_cast<const BYTE*>(value.data()), value.size()));
    }
    if (std::all_of(value.begin(), value.end(),
                    [](char c) { return IsPrintableChar(static_cast<unsigned char>(c)); })) {
        return der::Encode(tag::kPrintable,
                           View(reinterpret_cast<const BYTE*>(value.data()), value.size()));
    }
    constexpr DWORD kEnableUtf8 = 0x00040000;  // CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG
    if (flags & kEnableUtf8) {
        return der::Encode(tag::kUtf8,
                           View(reinterpret_cast<const BYTE*>(value.data()), value.size()));
    }
    // Decodes the UTF-8 into code points and writes big-endian 16-bit units. For example, "Я" (D0
    // AF) gives 0x10 << 6 | 0x2F = 0x42F, written as 04 2F.
    Bytes bmp;
    for (std::size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        std::uint32_t cp = c;
        std::size_t extra = 0;
        if (c >= 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        }
        // A lead byte that announces more continuation bytes than remain fails with
        // CRYPT_E_INVALID_X500_STRING.
        if (i + extra >= value.size()) {
            Fail(CRYPT_E_INVALID_X500_STRING);
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(value[i + k]) & 0x3F);
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // Code points above 0xFFFF become a surrogate pair. For example, U+1F600 minus 0x10000
            // is 0xF600, which gives hi = 0xD83D and lo = 0xDE00.
            const std::uint32_t hi = 0xD800 + (cp >> 10), lo = 0xDC00 + (cp & 0x3FF);
            bmp.insert(bmp.end(), {static_cast<BYTE>(hi >> 8), static_cast<BYTE>(hi),
                                   static_cast<BYTE>(lo >> 8), static_cast<BYTE>(lo)});
        } else {
            bmp.insert(bmp.end(), {static_cast<BYTE>(cp >> 8), static_cast<BYTE>(cp)});
        }
    }
    return der::Encode(tag::kBmp, bmp);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

struct StrParser {
    std::string_view text;
    std::size_t pos = 0;
    DWORD flags = 0;

    void SkipBlanks() {
        while (pos < text.size() && IsBlank(text[pos])) {
            ++pos;
        }
    }
    // The comma flag allows only ','; the semicolon flag only ';'; the CRLF flag CR or LF. With
    // none of them, ',' and ';' both separate. When several flags are set, the comma flag wins.
    bool IsRdnSeparator(char c) const {
        if (flags & CERT_NAME_STR_COMMA_FLAG) {
            return c == ',';
        }
        if (flags & CERT_NAME_STR_SEMICOLON_FLAG) {
            return c == ';';
        }
        if (flags & CERT_NAME_STR_CRLF_FLAG) {
            return c == '\r' || c == '\n';
        }
        return c == ',' || c == ';';
    }
    // '+' joins attributes into one multi-valued RDN; with CERT_NAME_STR_NO_PLUS_FLAG it is an
    // ordinary value character.
    bool IsPlus(char c) const { return c == '+' && !(flags & CERT_NAME_STR_NO_PLUS_FLAG); }
};

}  // namespace

// Reads key=value pairs. A separator opens a new RDN, and '+' adds to the current one. At the end,
// each RDN's encoded attributes are sorted into a SET, and the SETs go into one SEQUENCE. Each
// failure stores in errorPos the byte offset that CertStrToName turns into ppszError.
Bytes TextToName(std::string_view text, DWORD strType, std::size_t& errorPos) {
    StrParser p{text, 0, strType};
    // The simple kind has no keys to parse from, so it fails with ERROR_INVALID_PARAMETER and
    // position 0.
    if ((strType & 0xFFFF) == CERT_SIMPLE_NAME_STR) {
        errorPos = 0;
        Fail(ERROR_INVALID_PARAMETER);
    }
    std::vector<std::vector<Bytes>> rdns(1);
    auto fail = [&](std::size_t at) {
        errorPos = at;
        Fail(CRYPT_E_INVALID_X500_STRING);
    };
    p.SkipBlanks();
    // Empty or all-blank text gives the empty Name 30 00.
    if (p.pos == text.size()) {
        return der::Encode(tag::kSequence, Bytes{});
    }
    while (true) {
        p.SkipBlanks();
        const std::size_t keyStart = p.pos;
        while (p.pos < text.size() && text[p.pos] != '=' && !p.IsRdnSeparator(text[p.pos]) &&
               !p.IsPlus(text[p.pos])) {
            ++p.pos;
        }
        // A key must end at '='. Reaching a separator, '+' or the end first fails at the key's
        // start; for example, "CN" fails at 0.
        if (p.pos >= text.size() || text[p.pos] != '=') {
            fail(keyStart);
        }
        std::string_view key = text.substr(keyStart, p.pos - keyStart);
        while (!key.empty() && IsBlank(key.back())) {
            key.remove_suffix(1);
        }
        std::string oid;
        // Three key forms are accepted: "OID." followed by a dotted OID, a bare dotted OID
        // starting with a digit, or a table name in any case. Aliases are tried only when no main
        // key matched, and a bare "OID." falls through to the tables and fails.
        if (key.size() > 4 && EqualsAsciiNoCase(key.substr(0, 4), "OID.")) {
            oid = key.substr(4);
        } else if (!key.empty() && std::isdigit(static_cast<unsigned char>(key[0]))) {
            oid = key;
        } else {
            for (const auto& e : kX500Keys) {
                if (EqualsAsciiNoCase(e.key, key)) {
                    oid = e.oid;
                }
            }
            for (const auto& e : kX500Aliases) {
                if (oid.empty() && EqualsAsciiNoCase(e.key, key)) {
                    oid = e.oid;
                }
            }
        }
        Bytes oidContent;
        // An unknown key or text that OidFromText rejects fails at the key's start.
        if (oid.empty() || !der::OidFromText(oid, oidContent)) {
            fail(keyStart);
        }
        ++p.pos;  // '='
        p.SkipBlanks();
        Bytes value;
        // Inside quotes, separators and blanks are kept as they are and "" stands for one quote.
        // For example, CN="a, b""c" gives a, b"c. A missing closing quote fails at the opening
        // one.
        if (p.pos < text.size() && text[p.pos] == '"' &&
            !(strType & CERT_NAME_STR_NO_QUOTING_FLAG)) {
            const std::size_t quoteStart = p.pos++;
            std::string v;
            while (true) {
                if (p.pos >= text.size()) {
                    fail(quoteStart);
                }
                if (text[p.pos] == '"') {
                    if (p.pos + 1 < text.size() && text[p.pos + 1] == '"') {
                        v += '"';
                        p.pos += 2;
                        continue;
                    }
                    ++p.pos;
                    break;
                }
                v += text[p.pos++];
            }
            value = EncodeNameValue(oid, v, strType);
        } else if (p.pos < text.size() && text[p.pos] == '#') {
            const std::size_t hexStart = p.pos++;
            Bytes raw;
            int half = -1;
            while (p.pos < text.size() && !p.IsRdnSeparator(text[p.pos]) &&
                   !p.IsPlus(text[p.pos])) {
                const char c = text[p.pos++];
                if (IsBlank(c)) {
                    continue;
                }
                if (!std::isxdigit(static_cast<unsigned char>(c))) {
                    fail(hexStart);
                }
                const int d = std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : (std::toupper(c) - 'A' + 10);
                if (half < 0) {
                    half = d;
                } else {
                    raw.push_back(static_cast<BYTE>(half * 16 + d));
                    half = -1;
                }
            }
            if (half >= 0) {
                fail(hexStart);
            }
            value = der::Encode(tag::kOctetString, raw);
        } else {
            // An unquoted value runs to the next separator or '+'. A quote inside it fails at the
            // quote. Trailing blanks are trimmed here; leading ones were already skipped.
            const std::size_t valueStart = p.pos;
            while (p.pos < text.size() && !p.IsRdnSeparator(text[p.pos]) &&
                   !p.IsPlus(text[p.pos])) {
                if (text[p.pos] == '"') {
                    fail(p.pos);
                }
                ++p.pos;
            }
            std::string_view v = text.substr(valueStart, p.pos - valueStart);
            while (!v.empty() && IsBlank(v.back())) {
                v.remove_suffix(1);
            }
            value = EncodeNameValue(oid, std::string(v), strType);
        }
        Bytes attr = der::Encode(tag::kOid, oidContent);
        der::Append(attr, value);
        rdns.back().push_back(der::Encode(tag::kSequence, attr));
        // After a value, only blanks followed by '+', a separator or the end may come. For
        // example, CN="a"x fails at the x.
        p.SkipBlanks();
        if (p.pos >= text.size()) {
            break;
        }
        if (p.IsPlus(text[p.pos])) {
            ++p.pos;
        } else if (p.IsRdnSeparator(text[p.pos])) {
            ++p.pos;
            // A separator must be followed by another pair: "CN=a," fails at offset 5, where a key
            // was expected.
            rdns.emplace_back();
        } else {
            fail(p.pos);
        }
    }
    Bytes content;
    for (auto& rdn : rdns) {
        if (rdn.empty()) {
            fail(text.size());
        }
        std::sort(rdn.begin(), rdn.end());  // DER orders the members of a SET
        Bytes set;
        for (const auto& at : rdn) {
            der::Append(set, at);
        }
        der::Append(content, der::Encode(tag::kSet, set));
    }
    return der::Encode(tag::kSequence, content);
}

// BMP, Universal and UTF-8 values already hold UTF-8 (see LayoutNameValue) and are copied as they
// are. Teletex is converted. Encoded blobs and octet strings are shown as "#" and hex. Any other
// type is read as printable, and CERT_RDN_ANY_TYPE gives an empty text.
std::string RdnValueText(DWORD valueType, View value) {
    switch (valueType) {
        case CERT_RDN_ANY_TYPE:
            return {};
        case CERT_RDN_ENCODED_BLOB:
        case CERT_RDN_OCTET_STRING:
            return "#" + HexUpper(value);
        case CERT_RDN_UNIVERSAL_STRING:
        case CERT_RDN_BMP_STRING:
        case CERT_RDN_UTF8_STRING:
            return std::string(value.begin(), value.end());
        case CERT_RDN_TELETEX_STRING: {
            std::string text;
            der::StringValueToUtf8(tag::kTeletex, value, text);
            return text;
        }
        default: {
            std::string text;
            der::StringValueToUtf8(tag::kPrintable, value, text);
            return text;
        }
    }
}

}  // namespace detail

using namespace detail;

// The encoding type is ignored. The body runs under Guard, whose BOOL is the result, and any Fail
// inside it ends the body.
BOOL CryptEncodeObject(DWORD, LPCSTR_STRUCT lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded) {
    return Guard([&] {
        if (pcbEncoded == nullptr) {
            der::Fail(ERROR_INVALID_PARAMETER);
        }
        PutBytes(EncodeStruct(lpszStructType, pvStructInfo), pbEncoded, pcbEncoded);
    });
}

BOOL CryptDecodeObject(DWORD, LPCSTR_STRUCT lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                       DWORD, void* pvStructInfo, DWORD* pcbStructInfo) {
    return Guard([&] {
        // pbEncoded may be null only together with a zero length, which is then read as an empty
        // view.
        if (pcbStructInfo == nullptr || (pbEncoded == nullptr && cbEncoded != 0)) {
            der::Fail(ERROR_INVALID_PARAMETER);
        }
        const View encoded = cbEncoded == 0 ? View() : View(pbEncoded, cbEncoded);
        // DecodeInto becomes the layout step that LayoutInto runs with the caller's buffer and
        // size.
        LayoutInto([&](Arena& a) { DecodeInto(a, lpszStructType, encoded); }, pvStructInfo,
                   pcbStructInfo);
    });
}

// Returns the length including the terminator, as PutString does. A name that does not parse sets
// the last error and gives the empty text (1, with "" written when there is a buffer). A null name
// also gives the empty text, but leaves the last error unchanged.
DWORD CertNameToStr(DWORD, const CERT_NAME_BLOB* pName, DWORD dwStrType, char* psz, DWORD csz) {
    std::string text;
    if (pName != nullptr) {
        try {
            text = NameToText(AsView(*pName), dwStrType);
        } catch (const der::CApiError& e) {
            SetLastError(e.code);
            text.clear();
        }
    }
    return PutString(text, psz, csz);
}

BOOL CertStrToName(DWORD, const char* pszX500, DWORD dwStrType, void*, BYTE* pbEncoded,
                   DWORD* pcbEncoded, const char** ppszError) {
    std::size_t errorPos = 0;
    const BOOL ok = Guard([&] {
        if (pszX500 == nullptr || pcbEncoded == nullptr) {
            der::Fail(ERROR_INVALID_PARAMETER);
        }
        PutBytes(TextToName(pszX500, dwStrType, errorPos), pbEncoded, pcbEncoded);
    });
    // Only a CRYPT_E_INVALID_X500_STRING failure points into the caller's text; any other outcome
    // gives null. For example, "CN=a;XX" fails at offset 5, so ppszError points at "XX".
    if (ppszError != nullptr) {
        *ppszError = (!ok && GetLastError() == CRYPT_E_INVALID_X500_STRING && pszX500 != nullptr)
                         ? pszX500 + errorPos
                         : nullptr;
    }
    return ok;
}

DWORD CertRDNValueToStr(DWORD dwValueType, const CERT_RDN_VALUE_BLOB* pValue, char* psz,
                        DWORD csz) {
    // A null value gives the empty text, so the result is then 1.
    const std::string text =
        pValue == nullptr ? std::string() : RdnValueText(dwValueType, AsView(*pValue));
    return PutString(text, psz, csz);
}

CERT_EXTENSION* CertFindExtension(const char* pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION* rgExtensions) {
    // The first entry whose OID matches exactly is returned, and entries with a null OID are
    // skipped. The last error is set only when nothing matches.
    if (pszObjId != nullptr && rgExtensions != nullptr) {
        for (DWORD i = 0; i < cExtensions; ++i) {
            if (rgExtensions[i].pszObjId != nullptr &&
                std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0) {
                return &rgExtensions[i];
            }
        }
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

}  // namespace velm::capi

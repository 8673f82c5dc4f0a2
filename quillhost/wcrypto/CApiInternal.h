// Shared plumbing of the certificate services (CApi*.cpp); not for use above them.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillhost/wcrypto/CApi.h"
#include "quillhost/wcrypto/CertStoreFolder.h"
#include "quillhost/wcrypto/Der.h"

namespace velm::capi::detail {

using der::Bytes;
using der::View;

// Thrown by a filling arena whose block is too small.
struct ArenaFull {};

// Lays out a decoded structure with its inner data, the way CryptoAPI returns it: one block that
// starts with the structure. The same layout code runs twice: first measuring (every allocation
// gets scratch memory, only the size counts), then filling the caller's block of that size.
class Arena {
  public:
    Arena() = default;
    Arena(BYTE* base, std::size_t size) : base_(base), size_(size) {}

    void* Alloc(std::size_t n, std::size_t align = alignof(std::max_align_t));
    template <class T>
    T* New(std::size_t count = 1) {
        return static_cast<T*>(Alloc(sizeof(T) * (count == 0 ? 1 : count), alignof(T)));
    }
    BYTE* Copy(View bytes);
    char* Str(std::string_view text);
    std::size_t Used() const { return used_; }

  private:
    BYTE* base_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    // Measuring: scratch blocks that the layout may write into; only the sizes count.
    std::vector<std::unique_ptr<BYTE[]>> scratch_;
    std::size_t blockFree_ = 0;
    BYTE* blockNext_ = nullptr;
};

// Runs a layout into a caller's buffer with the size-then-fill protocol of CryptoAPI.
template <class Layout>
void LayoutInto(const Layout& layout, void* out, DWORD* pcb) {
    if (out != nullptr) {
        // Straight into the caller's block; measured only when it turns out too small.
        std::memset(out, 0, *pcb);
        Arena fill(static_cast<BYTE*>(out), *pcb);
        try {
            layout(fill);
            *pcb = static_cast<DWORD>(fill.Used());
            return;
        } catch (const ArenaFull&) {
        }
    }
    Arena measure;
    layout(measure);
    const std::size_t need = measure.Used();
    if (need > 0xFFFFFFFFu) {
        der::Fail(CRYPT_E_ASN1_LARGE);
    }
    *pcb = static_cast<DWORD>(need);
    if (out != nullptr) {
        der::Fail(ERROR_MORE_DATA);
    }
}

// Copies bytes out with the size-then-fill protocol.
void PutBytes(const Bytes& bytes, BYTE* out, DWORD* pcb);
// Copies a text out the way the name calls do; returns the count including the terminator.
DWORD PutString(const std::string& text, char* out, DWORD csz);

// Runs a call body, turning failures into the last error and FALSE.
template <class Body>
BOOL Guard(const Body& body) {
    try {
        body();
        SetLastError(0);
        return TRUE;
    } catch (const der::CApiError& e) {
        SetLastError(e.code);
    } catch (const std::bad_alloc&) {
        SetLastError(0x8009000E);  // NTE_NO_MEMORY
    } catch (...) {
        SetLastError(NTE_FAIL);
    }
    return FALSE;
}

View AsView(const CRYPT_INTEGER_BLOB& blob);

// Decoding of one structure type into an arena; the structure comes first.
void DecodeInto(Arena& a, LPCSTR_STRUCT type, View encoded);
// The structure type an OID text stands for; nullptr when unknown.
LPCSTR_STRUCT StructTypeOf(LPCSTR_STRUCT type);

// A name as its attributes, RDN by RDN, in stored order.
struct NameAttr {
    std::string oid;
    std::uint8_t tag = 0;
    View content;
    View whole;
};
using ParsedName = std::vector<std::vector<NameAttr>>;
ParsedName ParseName(View nameDer);
// The display text of an attribute value.
std::string AttrValueText(const NameAttr& attr);
// The X.500 key of an OID ("CN"), or empty.
std::string_view X500Key(std::string_view oid);

Bytes EncodeStructBytes(LPCSTR_STRUCT type, const void* info);
std::string NameToText(View nameDer, DWORD strType);
// Fails with CRYPT_E_INVALID_X500_STRING and the position of the fault in `errorPos`.
Bytes TextToName(std::string_view text, DWORD strType, std::size_t& errorPos);
std::string RdnValueText(DWORD valueType, View value);

// The context behind PCCERT_CONTEXT.
struct CertContextImpl : CERT_CONTEXT {
    std::atomic<int> refs{1};
    Bytes encoded;
    std::unique_ptr<BYTE[]> info;
    ParsedName issuerName, subjectName;  // views into `encoded`
    Bytes spki;                          // the SubjectPublicKeyInfo as encoded
    std::optional<TCertKeyLink> link;  // set by a store when a container of this user holds the key
};

CertContextImpl* CreateContext(View der);
const CertContextImpl* Impl(PCCERT_CONTEXT ctx);
Bytes Sha1(View data);
// Upper-case hexadecimal digits of the bytes, no separators.
std::string HexUpper(View bytes);

// True when the software key store holds a key of that specification in the container whose
// public key info encodes to `spki`.
bool ContainerHoldsPublicKey(const std::string& container, DWORD keySpec, View spki);

}  // namespace velm::capi::detail

// Encoding routines over the certificate services: structures to DER and back, the byte
// record `TWCryptoBlob`, hexadecimal text and the X.500 text of a NAME=VALUE list.
//
// Failures of the services are EOSError with the CryptoAPI code (signed). Values and free
// functions only; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillhost/wcrypto/CApi.h"

namespace velm {

using TBytes = std::vector<std::uint8_t>;
// Days since 30 December 1899 with the time as fraction.
using TDateTime = double;

// The encoding type every call of these wrappers uses unless told otherwise.
inline constexpr capi::DWORD kX509Pkcs7Encoding =
    capi::X509_ASN_ENCODING | capi::PKCS_7_ASN_ENCODING;

// Throws EOSError for the calling thread's last error of the services.
[[noreturn]] void RaiseLastCryptoError(std::string_view additional = {});

TBytes EncodeObject(capi::DWORD encodingType, capi::LPCSTR_STRUCT structType,
                    const void* structure);
// The bytes hold the decoded structure first; its inner pointers point into the same bytes.
TBytes DecodeObject(capi::DWORD encodingType, capi::LPCSTR_STRUCT structType,
                    const std::uint8_t* encoded, capi::DWORD length, capi::DWORD flags = 0);

// Bytes that can be viewed as a CryptoAPI blob. Copies share the (immutable) bytes, so a view
// or a decoded structure stays valid while any copy lives.
class TWCryptoBlob {
  public:
    TWCryptoBlob();
    static TWCryptoBlob Create(TBytes bytes);
    // Replaces the bytes by the encoding of the structure.
    void Encode(capi::DWORD encodingType, capi::LPCSTR_STRUCT structType, const void* structure);
    // Replaces the bytes by the decoded structure and returns it.
    const void* Decode(capi::DWORD encodingType, capi::LPCSTR_STRUCT structType,
                       const std::uint8_t* encoded, capi::DWORD length, capi::DWORD flags = 0);
    template <class T>
    const T* DecodeAs(capi::DWORD encodingType, capi::LPCSTR_STRUCT structType,
                      const std::uint8_t* encoded, capi::DWORD length) {
        return static_cast<const T*>(Decode(encodingType, structType, encoded, length));
    }
    template <class T>
    const T* As() const {
        return reinterpret_cast<const T*>(FBytes->data());
    }
    capi::CRYPT_DATA_BLOB Blob() const;
    const TBytes& Bytes() const { return *FBytes; }

  private:
    std::shared_ptr<const TBytes> FBytes;
};

// Two upper-case hexadecimal digits per byte, `separator` between bytes; last byte first when
// `reversed`.
std::string BytesToHexStr(const std::uint8_t* bytes, std::size_t count,
                          std::string_view separator = {}, bool reversed = false);
inline std::string BytesToHexStr(const TBytes& bytes, std::string_view separator = {},
                                 bool reversed = false) {
    return BytesToHexStr(bytes.data(), bytes.size(), separator, reversed);
}

// An X.500 text from NAME=VALUE entries: blank entries skipped, entries joined by ",", every
// value in double quotes with inner quotes doubled, an entry without "=" given the value "".
std::string StringsToRDNStr(const std::vector<std::string>& entries);

}  // namespace velm

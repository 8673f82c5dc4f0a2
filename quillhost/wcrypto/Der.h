// A small DER reader and writer for the certificate services (CApi*.cpp). Only definite lengths
// and single-byte tags are accepted, which covers every structure of X.509 and PKCS#10 that the
// services read. Malformed input raises `CApiError` with the CryptoAPI ASN.1 code; nothing here
// reads outside the given bytes. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velm::der {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// A failure inside the services, carrying the code the call reports through SetLastError.
struct CApiError {
    std::uint32_t code;
};
[[noreturn]] void Fail(std::uint32_t code);

namespace tag {
inline constexpr std::uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03,
                              kOctetString = 0x04, kNull = 0x05, kOid = 0x06, kUtf8 = 0x0C,
                              kNumeric = 0x12, kPrintable = 0x13, kTeletex = 0x14, kVideotex = 0x15,
                              kIa5 = 0x16, kUtcTime = 0x17, kGeneralized = 0x18, kGraphic = 0x19,
                              kVisible = 0x1A, kGeneral = 0x1B, kUniversal = 0x1C, kBmp = 0x1E,
                              kSequence = 0x30, kSet = 0x31;
}  // namespace tag

struct Tlv {
    std::uint8_t tag = 0;
    View content;
    View whole;  // tag, length and content
};

class Reader {
  public:
    explicit Reader(View data) : data_(data) {}
    bool AtEnd() const { return pos_ >= data_.size(); }
    // The tag of the next element; CRYPT_E_ASN1_EOD at the end.
    std::uint8_t PeekTag() const;
    bool NextIs(std::uint8_t t) const { return !AtEnd() && data_[pos_] == t; }
    Tlv Read();
    // Reads the next element and fails with CRYPT_E_ASN1_BADTAG unless it has the tag.
    Tlv Expect(std::uint8_t t);
    // Fails with CRYPT_E_ASN1_CORRUPT when bytes are left over.
    void ExpectEnd() const;

  private:
    View data_;
    std::size_t pos_ = 0;
};

// Reads exactly one element that spans all of `data`.
Tlv ReadSingle(View data, std::uint8_t expectedTag);

std::string OidToText(View content);
// Dotted text to OID content bytes; false for a malformed text.
bool OidFromText(std::string_view text, Bytes& out);

Bytes Encode(std::uint8_t t, View content);
Bytes EncodeOid(std::string_view text);  // CRYPT_E_ASN1_... code on bad text: NTE_BAD_DATA
Bytes EncodeUnsigned(std::uint64_t value);
void Append(Bytes& to, View what);
// A SEQUENCE of the content; the parts one after the other.
Bytes Seq(View content);
Bytes Concat(std::initializer_list<View> parts);

// Text of a string value by its tag, as UTF-8. Octet strings and unknown tags give false.
bool StringValueToUtf8(std::uint8_t t, View content, std::string& out);

}  // namespace velm::der

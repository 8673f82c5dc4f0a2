// Base64 of the whole tool set: the standard alphabet with "=" padding. The encoder is OpenSSL's
// block encoder; the decoder is our own, since OpenSSL's decoders take none of the two rule sets
// below (they fail on a missing "=" and end silently at a "-") and are slower on the large
// answers of the server update (bench/base64_bench.cpp).
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// The text of the bytes; with `breakLines` a CR LF follows every 76 characters except at the end.
std::string Base64Encode(std::span<const std::uint8_t> bytes, bool breakLines);
std::string Base64Encode(std::string_view bytes, bool breakLines);

// What the decoder does with a character that is neither of the alphabet nor "=".
enum class TBase64Strays {
    Skip,        // skipped, whatever it is (line breaks, blanks, dashes)
    BlanksOnly,  // CR, LF, blank and tab skipped; anything else fails with
                 // EConvertError("Invalid base64 data")
};

// The most bytes a text of `textSize` characters decodes to.
constexpr std::size_t Base64DecodedSizeBound(std::size_t textSize) {
    return textSize / 4 * 3 + 3;
}
// Decodes the text into `out`, which holds at least Base64DecodedSizeBound(text.size()) bytes or
// is the text's own first character (decoding in place: no byte is written before the characters
// it comes from have been read), and returns the number of bytes written. Decoding stops at the
// first "="; a dangling last character is ignored, and a group cut short by the end gives the bytes
// it holds.
std::size_t Base64DecodeInto(std::string_view text, std::uint8_t* out, TBase64Strays strays);
// The bytes of a text, by the rules above.
std::vector<std::uint8_t> Base64Decode(std::string_view text,
                                       TBase64Strays strays = TBase64Strays::Skip);

}  // namespace velm

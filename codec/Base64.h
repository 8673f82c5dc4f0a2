// Base64 of the whole tool set: the standard alphabet with "=" padding. Both directions are our
// own: OpenSSL's decoders take none of the two rule sets below (they fail on a missing "=" and
// end silently at a "-"), and its block encoder and decoders are slower on the large parts of the
// server update (bench/base64_bench.cpp); the encoder writes what OpenSSL's block encoder writes.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm {

// The most characters the bytes encode to.
constexpr std::size_t Base64EncodedSize(std::size_t byteCount) {
    return (byteCount + 2) / 3 * 4;
}
// Writes the text of the bytes (Base64EncodedSize of them, padded, no line breaks, no NUL) to
// `out` and returns its length.
std::size_t Base64EncodeInto(std::span<const std::uint8_t> bytes, char* out);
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

// The one longest-possible run of Base64 characters (the alphabet and "=") of at least `from`
// characters in the text, as [begin, end); none when there is none or more than one. None of
// these characters is special inside a JSON string or an XML text: a document of megabytes is
// such a run, which parsers need not scan.
std::optional<std::pair<std::size_t, std::size_t>> OnlyLongBase64Run(std::string_view text,
                                                                     std::size_t from);

}  // namespace velm

// Base64 of the quillhost programs: the standard alphabet with "=" padding.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// The text of the bytes; with `breakLines` a CR LF follows every 76 characters except at the end.
std::string Base64Encode(std::span<const std::uint8_t> bytes, bool breakLines);
// The bytes of a text. Characters outside the alphabet (line breaks, blanks, dashes) are skipped;
// decoding stops at the first "=". A dangling last character is ignored.
std::vector<std::uint8_t> Base64Decode(std::string_view text);

}  // namespace velm

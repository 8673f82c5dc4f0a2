// Small text helpers shared by the updater's modules. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velm {

// Leading and trailing blanks (spaces and control characters) removed.
std::string Trim(std::string_view text);
// Splits at the first `ch`: both parts trimmed; without `ch` the right part is empty.
std::pair<std::string, std::string> SplitAtChar(std::string_view text, char ch);
void AppendStr(std::string& text, std::string_view addition);
// Nothing for an empty addition; the addition alone for an empty text; otherwise text, separator
// and addition.
void AppendWithSep(std::string& text, std::string_view addition, std::string_view separator);
// True when the environment variable "developer" equals "1" exactly.
bool IsDeveloperMode();
// The platform's integer conversion: leading blanks, an optional sign, then decimal digits, or
// "$", "0x" or "0X" and hexadecimal digits (which give the bit pattern of the width, so
// "$FFFFFFFF" is -1); nothing may follow. Fails with EConvertError
// "'<text>' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);
std::int64_t StrToInt64(std::string_view text);
// "true" or "false" in any letter case, or a decimal number in the fixed number format (blanks
// around it, a sign, a "." fraction and an exponent allowed: "1.0" is true, "0.0" false), where
// non-zero means true. Fails with EConvertError "'<text>' is not a valid boolean value".
bool StrToBool(std::string_view text);

}  // namespace velm

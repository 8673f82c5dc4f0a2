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
// Decimal integer with an optional sign; fails with EConvertError
// "'<text>' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);

}  // namespace velm

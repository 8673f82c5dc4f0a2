// Comparison of names without regard to case, as the Windows file system and registry compare
// them. Works on UTF-8 text; folds ASCII, Latin-1 and Cyrillic letters, leaves other characters
// as they are. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velm {

// Lower-case form of a UTF-8 text (ASCII, Latin-1 supplement and Cyrillic letters folded).
std::string FoldCase(std::string_view text);
// Upper-case form with the same rules.
std::string UpperCase(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t cp);
// The UTF-16 form of a UTF-8 text, for interfaces that carry zero-terminated UTF-16 texts (the
// plug-in ABIs). Malformed UTF-8 becomes U+FFFD, one per bad byte; never fails.
std::u16string Utf8ToUtf16(std::string_view utf8);
// The UTF-8 form of a zero-terminated UTF-16 text; null is the empty text and an unpaired
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* utf16);
// <0, 0, >0 like strcmp, comparing the folded forms byte by byte.
int CompareNoCase(std::string_view a, std::string_view b);

}  // namespace velm

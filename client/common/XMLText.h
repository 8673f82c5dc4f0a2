// Text-level XML helpers: single values and CDATA element contents pulled out of a raw XML text
// without building a DOM, for large server answers. Positions count from 0. Each scans the text
// once from the front. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velm {

// Reads element content from `pos`: text with the references &amp; &lt; &gt; &quot; and &#N;
// decoded, and CDATA sections, up to the first "<" that opens no CDATA section (where `pos`
// stays) or the end. Raises Exception "Invalid XML format" for a reference without ";" or an
// unterminated CDATA section, EConvertError for an unknown reference.
std::string ReadXMLContent(std::string_view text, std::size_t& pos);
// The text between the first `startMarker` and the next `endMarker` behind it.
bool FindBetween(std::string_view text, std::string_view startMarker, std::string_view endMarker,
                 std::string& value);
// FindBetween, raising "XMLPr.ExtractVal:\rXML format error!" when not found.
std::string ExtractVal(std::string_view text, std::string_view startMarker,
                       std::string_view endMarker);
// ExtractVal as an integer (EConvertError when it is none).
std::int32_t ExtractIntVal(std::string_view text, std::string_view startMarker,
                           std::string_view endMarker);
// The content of "<name><![CDATA[...": false when there is no such element; raises
// "Invalid XML format" when the content is not followed by "</name>".
bool ExtractCDataElement(std::string_view text, std::string_view name, std::string& content);

}  // namespace velm

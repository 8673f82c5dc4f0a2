/*
 * Pulls values out of raw XML text by string search, without a DOM. ReadXMLContent does the core
 * work: it walks element content, decodes references through AppendReference and copies CDATA
 * sections as they stand. ExtractCDataElement starts it just after an opening tag and then
 * requires the closing tag where it stopped. FindBetween, ExtractVal and ExtractIntVal build on
 * each other, each adding a way to fail: false, then an exception, then a conversion error.
 */
#include "client/common/XMLText.h"

#include "client/common/StrUtils.h"
#include "platform/Exception.h"
#include "platform/TextCase.h"

namespace velm {

namespace {

constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kCDataClose = "]]>";

[[noreturn]] void RaiseInvalidXML() {
    throw Exception("Invalid XML format");
}

// Decodes one reference "&...;" as HTML: the four named ones and decimal numeric references.
void AppendReference(std::string& out, std::string_view reference, std::size_t position) {
    // The reference arrives with its '&' and ';', so the name is what lies between them: "&#65;"
    // gives "#65".
    const std::string_view name = reference.substr(1, reference.size() - 2);
    if (name == "amp") {
        out += '&';
    } else if (name == "lt") {
        out += '<';
    } else if (name == "gt") {
        out += '>';
    } else if (name == "quot") {
        out += '"';
    } else {
        std::uint32_t cp = 0;
        // At most seven digits may follow '#', so cp stays below 10,000,000 and fits in 32 bits; a
        // hexadecimal form such as "&#x41;" fails the digit test and is refused.
        bool valid = name.size() > 1 && name.size() <= 8 && name[0] == '#';
        for (std::size_t i = 1; valid && i < name.size(); ++i) {
            valid = name[i] >= '0' && name[i] <= '9';
            cp = cp * 10 + static_cast<std::uint32_t>(name[i] - '0');
        }
        // Zero, values above the Unicode range and surrogate halves cannot be encoded as UTF-8.
        // The reported position is 1-based.
        if (!valid || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw EConvertError("Invalid HTML encoded character (" + std::string(reference) +
                                ") at position " + std::to_string(position + 1));
        }
        AppendUtf8(out, cp);
    }
}

}  // namespace

std::string ReadXMLContent(std::string_view text, std::size_t& pos) {
    std::string content;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '&') {
            // The ';' may lie anywhere after the '&'; whatever lies between them is taken as the
            // name and checked by AppendReference.
            const std::size_t semicolon = text.find(';', pos);
            if (semicolon == std::string_view::npos) {
                RaiseInvalidXML();
            }
            AppendReference(content, text.substr(pos, semicolon - pos + 1), pos);
            pos = semicolon + 1;
        } else if (c == '<') {
            if (text.substr(pos, kCDataOpen.size()) != kCDataOpen) {
                break;
            }
            const std::size_t start = pos + kCDataOpen.size();
            const std::size_t close = text.find(kCDataClose, start);
            if (close == std::string_view::npos) {
                RaiseInvalidXML();
            }
            // References inside CDATA are not decoded. Example: "a&amp;b<![CDATA[&lt;]]></t>" read
            // from 0 gives "a&b&lt;" and leaves pos on "</t>".
            content.append(text.substr(start, close - start));
            pos = close + kCDataClose.size();
        } else {
            const std::size_t next = text.find_first_of("&<", pos);
            const std::size_t stop = next == std::string_view::npos ? text.size() : next;
            content.append(text.substr(pos, stop - pos));
            pos = stop;
        }
    }
    return content;
}

bool FindBetween(std::string_view text, std::string_view startMarker, std::string_view endMarker,
                 std::string& value) {
    // Cleared first, so a false result always leaves value empty.
    value.clear();
    const std::size_t start = text.find(startMarker);
    if (start == std::string_view::npos) {
        return false;
    }
    const std::size_t from = start + startMarker.size();
    const std::size_t end = text.find(endMarker, from);
    if (end == std::string_view::npos) {
        return false;
    }
    value = text.substr(from, end - from);
    return true;
}

std::string ExtractVal(std::string_view text, std::string_view startMarker,
                       std::string_view endMarker) {
    std::string value;
    if (!FindBetween(text, startMarker, endMarker, value)) {
        throw Exception("XMLPr.ExtractVal:\rXML format error!");
    }
    return value;
}

std::int32_t ExtractIntVal(std::string_view text, std::string_view startMarker,
                           std::string_view endMarker) {
    return StrToInt(ExtractVal(text, startMarker, endMarker));
}

bool ExtractCDataElement(std::string_view text, std::string_view name, std::string& content) {
    content.clear();
    const std::string openTag = "<" + std::string(name) + ">";
    const std::string opening = openTag + std::string(kCDataOpen);
    const std::size_t found = text.find(opening);
    if (found == std::string_view::npos) {
        return false;
    }
    // pos points at the CDATA opening, not past it, so ReadXMLContent reads the section itself and
    // any text or further sections that follow it before the next tag.
    std::size_t pos = found + openTag.size();
    content = ReadXMLContent(text, pos);
    const std::string closeTag = "</" + std::string(name) + ">";
    // The closing tag must start exactly where the content stopped; any other tag there, or the
    // end of the text, is refused.
    if (text.substr(pos, closeTag.size()) != closeTag) {
        RaiseInvalidXML();
    }
    return true;
}

}  // namespace velm

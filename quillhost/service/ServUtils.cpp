/*
 * Builds the JSON answer frames of the service methods, every text escaped by JsonString, and
 * parses request XML into a shared document whose root passes checks the parser leaves open:
 * top-level text, several top-level elements, duplicate attributes. Iterative document-order
 * walking serves both the duplicate check and the CDATA lookup, so deep documents never recurse.
 * It also splits query strings, converts Boolean texts and reads the program's version once.
 */
#include "quillhost/service/ServUtils.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>
#include <vector>

#include "codec/Base64.h"
#include "platform/Exception.h"
#include "platform/Folders.h"
#include "platform/TextCase.h"
#include "platform/VersionRecord.h"

namespace velm {

std::string JsonString(std::string_view text) {
    std::string flat;
    // A copy is made only when a CR LF pair exists: a, CR, LF, b becomes a, LF, b and is written
    // as "a\nb"; a lone CR is kept and escaped by the library.
    if (text.find("\r\n") != std::string_view::npos) {
        flat.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                continue;  // the LF of the pair stays
            flat += text[i];
        }
        text = flat;
    }
    // No indentation, non-ASCII UTF-8 kept as is rather than escaped, and invalid bytes replaced
    // by U+FFFD instead of throwing.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string MakeResult(std::string_view text) {
    return "{\"result\": " + JsonString(text) + "}";
}

std::string FormatCertRequestResult(const TCertRequestResult& result) {
    return MakeResult("request_id=" + result.Id + ";request=" + Base64Encode(result.Data, false) +
                      ";keyContainer=" + result.KeyContainerName + ";");
}

std::string MakeErrorAnswer(std::uint32_t code, std::string_view message) {
    // The code goes out as a JSON string, not a number: code 5 is written as "5".
    return "{\"ErrorCode\":" + JsonString(std::to_string(code)) +
           ",\"ErrorMsg\":" + JsonString(message) + "}";
}

void AppendSignAnswerItem(std::string& answer, pugi::xml_node doc,
                          std::span<const std::uint8_t> signature) {
    answer += '{';
    for (pugi::xml_attribute a = doc.first_attribute(); a; a = a.next_attribute()) {
        answer += JsonString(a.name());
        answer += ':';
        answer += JsonString(a.value());
        answer += ',';
    }
    // Each attribute ends with a comma, so sign closes the object without a trailing one; the
    // Base64 text skips JsonString since its alphabet holds no character JSON must escape.
    answer += "\"sign\":\"";
    answer += Base64Encode(signature, false);
    answer += "\"}";
}

namespace {

// The parser accepts repeated attribute names; a well-formed document has none.
std::string DuplicateAttributeReason(const pugi::xml_document& document) {
    // Holds views of attribute names inside the document, valid while it lives; cleared per
    // element, so a name may repeat across elements.
    std::set<std::string_view> names;
    for (pugi::xml_node node = document.first_child(); node;
         node = NextInDocumentOrder(node, document)) {
        if (node.type() == pugi::node_element && node.first_attribute() &&
            node.first_attribute().next_attribute()) {
            names.clear();
            for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
                if (!names.insert(a.name()).second)
                    return std::string("Duplicate attribute \"") + a.name() + "\"";
        }
    }
    return {};
}

// No DTD processing: pugixml never expands entities beyond the predefined ones and character
// references, and never reads anything outside the text.
// Fragment mode keeps text outside the document element, so it can be refused below.
constexpr unsigned kXmlOptions =
    (pugi::parse_default | pugi::parse_fragment) & ~pugi::parse_doctype;

// The document element of what the parser made of the text, or the refusal.
TXmlDocElement CheckXmlDocElement(std::shared_ptr<pugi::xml_document> document,
                                  const pugi::xml_parse_result& parsed, bool raise) {
    TXmlDocElement result;
    result.Document = std::move(document);
    std::string reason;
    // A parse failure keeps the parser's description with its byte offset; otherwise the checks
    // run in a fixed order and the first that fails gives the reason.
    if (!parsed) {
        reason = parsed.description();
        reason += " (offset " + std::to_string(parsed.offset) + ")";
    } else {
        int elements = 0;
        for (pugi::xml_node n = result.Document->first_child(); n; n = n.next_sibling()) {
            if (n.type() == pugi::node_element)
                ++elements;
            if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
                reason = "Text is not allowed outside the document element";
                break;
            }
        }
        if (reason.empty() && elements > 1)
            reason = "Only one top level element is allowed in an XML document";
        if (reason.empty())
            reason = DuplicateAttributeReason(*result.Document);
        // Checked last, since in fragment mode the parser accepts a text without any element.
        if (reason.empty() && elements == 0)
            reason = "The document has no document element";
        if (reason.empty())
            result.Root = result.Document->document_element();
    }
    // Any failed check leaves Root null; without raise the document is still returned beside the
    // null root.
    if (!result.Root) {
        result.Root = pugi::xml_node();
        if (raise) {
            if (!reason.empty())
                throw Exception("Error loading XML:\r\n" + reason);
            throw Exception("Error loading XML");
        }
    }
    return result;
}

}  // namespace

TXmlDocElement LoadXmlDocElement(std::string_view xmlText, bool raise) {
    // Shared ownership keeps the nodes, Root included, valid for as long as any copy of the result
    // lives.
    auto document = std::make_shared<pugi::xml_document>();
    const pugi::xml_parse_result parsed =
        document->load_buffer(xmlText.data(), xmlText.size(), kXmlOptions, pugi::encoding_utf8);
    return CheckXmlDocElement(std::move(document), parsed, raise);
}

TXmlDocElement LoadXmlDocElementInPlace(std::span<char> xmlText, bool raise) {
    auto document = std::make_shared<pugi::xml_document>();
    const pugi::xml_parse_result parsed = document->load_buffer_inplace(
        xmlText.data(), xmlText.size(), kXmlOptions, pugi::encoding_utf8);
    return CheckXmlDocElement(std::move(document), parsed, raise);
}

std::string_view GetChildCDataText(pugi::xml_node element, std::string_view name,
                                   std::string& joined) {
    // The search starts at the first child, so `element` itself never matches; only the first
    // element with that name is used, even when it has no CDATA.
    for (pugi::xml_node node = element.first_child(); node;
         node = NextInDocumentOrder(node, element)) {
        if (node.type() == pugi::node_element && name == node.name()) {
            std::string_view text;
            joined.clear();
            int sections = 0;
            for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
                // Only direct CDATA children count; text, comments and child elements between them
                // are skipped.
                if (c.type() != pugi::node_cdata)
                    continue;
                // At the second section the first is copied into joined before the second is
                // appended: sections ab, cd and ef give abcdef; one section stays a view with no
                // copy, none gives an empty view.
                if (++sections == 2)
                    joined = text;
                if (sections == 1)
                    text = c.value();
                else
                    joined += c.value();
            }
            return sections > 1 ? std::string_view(joined) : text;
        }
    }
    return {};
}

pugi::xml_node NextInDocumentOrder(pugi::xml_node node, pugi::xml_node root) {
    // Descends first, else climbs to the nearest ancestor with a next sibling. For root R holding
    // A (with child B) and C: after B comes C; after C the climb reaches R and gives null.
    if (node.first_child())
        return node.first_child();
    while (node && node != root && !node.next_sibling())
        node = node.parent();
    if (!node || node == root)
        return {};
    return node.next_sibling();
}

namespace {

// Accepts an optional sign, digits with an optional fraction and an optional exponent, and must
// consume the whole text: 1. and .5 pass, while . and 1e fail.
bool IsNumber(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        std::size_t exp = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i, ++exp;
        if (exp == 0)
            return false;
    }
    return i == t.size();
}

}  // namespace

bool StrToBool(std::string_view text) {
    if (EqualsNoCase(text, "true"))
        return true;
    if (EqualsNoCase(text, "false"))
        return false;
    // The words were matched before trimming, so " true" fails here; only blanks are trimmed
    // around a number: -0 and 0.0 give false, 2.5 gives true.
    std::string_view t = text;
    while (!t.empty() && t.front() == ' ')
        t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ')
        t.remove_suffix(1);
    if (IsNumber(t))
        return std::strtod(std::string(t).c_str(), nullptr) != 0.0;
    throw EConvertError("'" + std::string(text) + "' is not a valid boolean value");
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string UrlDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() + 0 && HexValue(s[i + 1]) >= 0 &&
                   HexValue(s[i + 2]) >= 0) {
            // Only a % followed by two hex digits is decoded, e.g. %41 gives A; a short or
            // malformed escape such as %4g is copied literally.
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DecodeQueryParams(std::string_view target) {
    std::vector<std::pair<std::string, std::string>> params;
    // Only the part after the first ? is read, cut at any #; items are split on & before decoding,
    // so an encoded %26 or %3D inside a value stays data.
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos)
        return params;
    std::string_view query = target.substr(q + 1);
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        // Empty items are dropped: a=1&&b gives (a, 1) and (b, empty); the first = splits, so
        // a=b=c gives (a, b=c).
        if (!item.empty()) {
            const std::size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                params.emplace_back(UrlDecode(item), std::string());
            else
                params.emplace_back(UrlDecode(item.substr(0, eq)), UrlDecode(item.substr(eq + 1)));
        }
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return params;
}

std::string ActOf(std::string_view target) {
    // Names are compared after decoding, so %61ct also matches.
    for (const auto& [name, value] : DecodeQueryParams(target))
        if (EqualsNoCase(name, "act"))
            return value;
    return {};
}

std::string GetFileVersionStr() {
    // The running program's file does not change under it; read it once.
    static const std::string version = [] {
        const std::vector<std::uint8_t> record = ReadVersionRecordBytes(OwnExecutablePath());
        std::string text = "0.0.0.0";
        if (record.size() >= kVersionRecordSize) {
            text.clear();
            for (int i = 0; i < 4; ++i) {
                if (i > 0)
                    text += '.';
                // Each of the four parts is a little-endian 16-bit value from the record's first
                // eight bytes: bytes 01 00 02 00 give 1.2 for the first two parts.
                text += std::to_string(record[2 * i] | (record[2 * i + 1] << 8));
            }
        }
        return text;
    }();
    return version;
}

}  // namespace velm

// Helpers of the service methods: the answer frames and the JSON strings in them, the XML of a
// Sign request, the program's version text.
//
// Pure functions (apart from `GetFileVersionStr`, which reads the running program's file);
// thread-safe.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillhost/crypto/NCryptoCertReq.h"

namespace velm {

// Every answer frame of the service methods is built here, and every text in them goes through
// `JsonString`.

// The JSON string of the text, quotes included: escaped by the JSON library, each CR LF pair
// written as \n, bytes that are not UTF-8 replaced by U+FFFD, so the answer stays valid JSON
// whatever the text holds.
std::string JsonString(std::string_view text);
// {"result": "<text>"}, with the blank after the colon.
std::string MakeResult(std::string_view text);
// {"result": "request_id=<Id>;request=<Base64 of Data on one line>;keyContainer=<name>;"}.
std::string FormatCertRequestResult(const TCertRequestResult& result);
// The error answer: {"ErrorCode":"<code>","ErrorMsg":"<message>"} without blanks.
std::string MakeErrorAnswer(std::uint32_t code, std::string_view message);
// The object of one signed "doc" element: {"<attribute>":"<value>",...,"sign":"<Base64>"}, the
// attributes in document order.
void AppendSignAnswerItem(std::string& answer, pugi::xml_node doc,
                          std::span<const std::uint8_t> signature);

// The node after `node` in document order among the descendants of `root` (depth first, without
// recursion: documents come from outside); null after the last.
pugi::xml_node NextInDocumentOrder(pugi::xml_node node, pugi::xml_node root);

// A parsed XML document and its root element. The document owns every node.
struct TXmlDocElement {
    std::shared_ptr<pugi::xml_document> Document;
    pugi::xml_node Root;  // null when the text has no document element
};
// Parses the text (well-formed XML only: one document element, no unclosed or mismatched tags;
// DTDs are skipped and entities other than the predefined ones and character references are never
// expanded). Without a document element: with `raise`, fails with "Error loading XML:\r\n" and
// the parser's reason (or "Error loading XML" when the parser gave none); otherwise returns a null
// root.
TXmlDocElement LoadXmlDocElement(std::string_view xmlText, bool raise);
// The same, parsed in the text's own buffer instead of a copy: the nodes' names, values and texts
// are parts of `xmlText`, which the parser rewrites (ends of names and values, decoded
// references) and which must outlive the document.
TXmlDocElement LoadXmlDocElementInPlace(std::span<char> xmlText, bool raise);
// The text of the first descendant element named `name`, made of its CDATA-section children
// joined in order; empty when there is no such element. One section is a view of the document,
// several are joined in `joined`, which the view then shows. Iterative, for any depth.
std::string_view GetChildCDataText(pugi::xml_node element, std::string_view name,
                                   std::string& joined);

// The Boolean of a text: "True" or "False" in any letter case, or a number where 0 is false.
// Anything else fails with "'<text>' is not a valid boolean value".
bool StrToBool(std::string_view text);

// The decoded query parameters of a request target, in order ("+" is a blank, %XX a byte).
std::vector<std::pair<std::string, std::string>> DecodeQueryParams(std::string_view target);
// The first value of `act` (name without regard to case); empty when absent.
std::string ActOf(std::string_view target);

// The running program's version "a.b.c.d" from its version record; "0.0.0.0" without one.
std::string GetFileVersionStr();

}  // namespace velm

// DOM-level XML helpers: parse a text and walk elements by exact name, read CDATA content.
// Names compare exactly here (case matters). Every function accepts a null node where the
// contract says "may be none" and then returns a null node or an empty text.
#pragma once

#include <string>
#include <string_view>

#include "client/common/XMLNode.h"

namespace velm {

// Parses the text into a new document and returns its document element. With `raiseOnError`
// set a failure raises Exception "Error loading XML:\r\n<reason>" (or "Error loading XML" when
// the parser reports nothing); without it a null node comes back.
TXMLNode ParseDomElement(std::string_view text, bool raiseOnError);
// The same, parsing the text where it lies (the node's document keeps it).
TXMLNode ParseDomElementInPlace(std::string text, bool raiseOnError);
// The first child element named exactly `name`.
TXMLNode FindDomChild(const TXMLNode& element, std::string_view name);
// The first child that is an element.
TXMLNode FirstDomChild(const TXMLNode& element);
// The next sibling element with the same name as `element`.
TXMLNode NextDomSibling(const TXMLNode& element);
// The node after `node` in document order among the descendants of `root` (depth first, without
// recursion: answers come from outside); null after the last.
pugi::xml_node NextInDocumentOrder(pugi::xml_node node, pugi::xml_node root);
// The texts of the CDATA sections directly under the node, concatenated.
std::string DomCDataText(const TXMLNode& node);
// DomCDataText of the first descendant element named `tagName`; empty when there is none.
std::string DomTagCDataText(const TXMLNode& element, std::string_view tagName);
// Replaces the references "&#13;" (dropped) and "&#10;" ("\r\n" with `crlf`, "\n" without).
std::string DecodeLineBreakRefs(std::string_view text, bool crlf);

}  // namespace velm

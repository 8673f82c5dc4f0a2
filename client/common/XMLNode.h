// A node of an XML document that keeps its document alive: every node handed out by the XML
// helpers shares ownership of the document it belongs to, so a returned root or child stays
// valid for as long as it is held. Copies are cheap (a shared pointer and a handle).
//
// A document and its nodes are not thread-safe; use one document from one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "platform/Exception.h"

namespace velm {

// The value of an attribute or child: null (absent) or a text.
using TXMLValue = std::optional<std::string>;

// The text form of a value: null becomes the empty text.
inline std::string XMLValueToStr(const TXMLValue& value) {
    return value ? *value : std::string();
}

// The DOM library's own failure to parse a text.
class EDOMParseError : public Exception {
  public:
    using Exception::Exception;
    const char* ClassName() const override { return "EDOMParseError"; }
};

class TXMLNode {
  public:
    TXMLNode() = default;
    TXMLNode(std::shared_ptr<pugi::xml_document> document, pugi::xml_node node)
        : document_(std::move(document)), node_(node) {}

    explicit operator bool() const { return static_cast<bool>(node_); }
    pugi::xml_node Raw() const { return node_; }
    const std::shared_ptr<pugi::xml_document>& Document() const { return document_; }
    // Another node of the same document.
    TXMLNode Wrap(pugi::xml_node other) const { return TXMLNode(document_, other); }

    std::string Name() const { return node_.name(); }
    bool IsElement() const { return node_.type() == pugi::node_element; }
    bool IsCData() const { return node_.type() == pugi::node_cdata; }
    // The XML text of the node (no declaration, no indentation).
    std::string Xml() const;

    // Adds a child element with the name at the end of the children.
    TXMLNode AddChild(std::string_view name) const;
    // Sets (or creates) an attribute.
    void SetAttr(std::string_view name, std::string_view value) const;

  private:
    std::shared_ptr<pugi::xml_document> document_;
    pugi::xml_node node_;
};

// Elements nested deeper than this are refused when a text is parsed. Answers of the server and
// resource descriptions are a few levels deep; the bound keeps every later walk over a parsed
// document (ours or the DOM library's) cheap and its stack small, whatever a peer sends.
inline constexpr int kMaxXMLDepth = 256;

// What parsing a text gave: Ok false with the parser's reason ("<what> (offset N)") for a text
// that is not well formed, NoElement for a well-formed text without any element (empty, only
// comments or a declaration).
struct TXMLParseOutcome {
    bool Ok = true;
    bool NoElement = false;
    std::string Reason;
};

// Parses a text into a new document. Besides the DOM library's own checks, a text is refused
// when it has more than one element at the top, text or CDATA outside its element (before or
// after it), or elements nested deeper than kMaxXMLDepth.
std::shared_ptr<pugi::xml_document> ParseXMLDocument(std::string_view text,
                                                     TXMLParseOutcome& outcome);
// The same, parsing the text where it lies (the document keeps it): no copy of a large answer.
std::shared_ptr<pugi::xml_document> ParseXMLDocumentInPlace(std::string text,
                                                            TXMLParseOutcome& outcome);

}  // namespace velm

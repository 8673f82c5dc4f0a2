// Node-level XML helpers: parse a text and take its root, find children by name with the case
// of the Latin letters A-Z ignored, read attributes with defaults and fixed error messages, read
// and write CDATA children, and iterate over the element children of a node.
//
// Failures raise Exception with the fixed texts of each function. Nodes handed out keep their
// document alive (see XMLNode.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/common/XMLNode.h"

namespace velm {

// A new document with version "1.0" and a root element with the name.
TXMLNode NewXMLRoot(std::string_view rootName);
// Parses the text and returns the document's first element child. A text that is not well
// formed raises EDOMParseError; a document without an element raises
// "XML format error: root not found!\r\r" and the first 100 characters of the text.
TXMLNode GetXMLRoot(std::string_view text);

// Latin case ignored, other characters exact.
bool SameXMLName(std::string_view a, std::string_view b);
// The first child element whose name matches; `child` is cleared first.
bool FindChildNode(const TXMLNode& node, std::string_view name, TXMLNode& child);
// FindChildNode, raising "XML format error: child node with name "<name>" not found".
TXMLNode GetChildNode(const TXMLNode& node, std::string_view name);
// Stores the value as the CDATA content of the child (created when missing); returns the
// CDATA node.
TXMLNode SetChildCData(const TXMLNode& node, std::string_view name, std::string_view value);
// Null when the child is missing, else the concatenated CDATA texts directly under it.
TXMLValue GetChildCData(const TXMLNode& node, std::string_view name);

bool GetAttr(const TXMLNode& node, std::string_view name, TXMLValue& value);
bool GetAttrStr(const TXMLNode& node, std::string_view name, std::string& value);
// GetAttr, raising "XMLPr: XML node "<node>" has no attribute "<name>"".
std::string GetAttrRequired(const TXMLNode& node, std::string_view name);
std::string GetAttrDef(const TXMLNode& node, std::string_view name, std::string_view defaultValue);
// True only when the attribute is present and not empty.
bool GetAttrNotEmpty(const TXMLNode& node, std::string_view name, std::string& value);
// The flag tells whether the child exists; the value is its text (an element holding only
// text), null for an element holding anything else.
bool GetChildValue(const TXMLNode& node, std::string_view name, TXMLValue& value);
bool GetChildValueStr(const TXMLNode& node, std::string_view name, std::string& value);

class TXMLChildNodeEnumeration;

// Steps over the element children of a node; other children are skipped.
class TXMLChildNodeEnumerator {
  public:
    explicit TXMLChildNodeEnumerator(const TXMLChildNodeEnumeration* enumeration);
    bool MoveNext();
    const TXMLNode& Current() const { return FCurrentNode; }

  private:
    const TXMLChildNodeEnumeration* FEnumeration;
    bool FCanModeNext = true;
    int FIndex = -1;
    std::vector<pugi::xml_node> FChildNodes;
    TXMLNode FCurrentNode;
};

// The element children of one node, for range loops: `for (const TXMLNode& child :
// ChildElements(node))`.
class TXMLChildNodeEnumeration {
  public:
    explicit TXMLChildNodeEnumeration(TXMLNode node) : FNode(std::move(node)) {}
    const TXMLNode& Node() const { return FNode; }
    TXMLChildNodeEnumerator GetEnumerator() const { return TXMLChildNodeEnumerator(this); }

    class Iterator {
      public:
        explicit Iterator(TXMLChildNodeEnumerator enumerator)
            : enumerator_(std::move(enumerator)), valid_(enumerator_.MoveNext()) {}
        const TXMLNode& operator*() const { return enumerator_.Current(); }
        Iterator& operator++() {
            valid_ = enumerator_.MoveNext();
            return *this;
        }
        bool operator!=(std::default_sentinel_t) const { return valid_; }

      private:
        TXMLChildNodeEnumerator enumerator_;
        bool valid_;
    };
    Iterator begin() const { return Iterator(GetEnumerator()); }
    std::default_sentinel_t end() const { return {}; }

  private:
    TXMLNode FNode;
};

inline TXMLChildNodeEnumeration ChildElements(const TXMLNode& node) {
    return TXMLChildNodeEnumeration(node);
}

}  // namespace velm

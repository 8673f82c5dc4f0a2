/*
 * Builds or parses pugixml documents and hands out TXMLNode wrappers that share the document, so
 * nodes stay valid after the caller drops the root. Lookups fold only A-Z in element names and
 * report absence through a flag or a null TXMLValue. Only GetXMLRoot, GetChildNode and
 * GetAttrRequired throw. The enumerator copies a node's children on its first step and yields the
 * elements among them.
 */
#include "client/common/NXMLUtils.h"

namespace velm {

namespace {

// The first `count` characters of a UTF-8 text (all of it when shorter); a cut never splits a
// character. Bytes that do not start a character count with the character before them.
std::string Utf8Prefix(std::string_view text, std::size_t count) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) do not count, and the cut falls before the character that
        // would exceed `count`. For "añb" and 2: a makes 1, the first byte of ñ makes 2, and b at
        // index 3 makes 3, so "añ" is returned.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++characters > count) {
            return std::string(text.substr(0, i));
        }
    }
    return std::string(text);
}

// Only ASCII A-Z fold, so non-Latin letters in names must match byte for byte.
char LatinLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

TXMLNode NewXMLRoot(std::string_view rootName) {
    auto document = std::make_shared<pugi::xml_document>();
    pugi::xml_node declaration = document->append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    pugi::xml_node root = document->append_child(std::string(rootName).c_str());
    return TXMLNode(std::move(document), root);
}

TXMLNode GetXMLRoot(std::string_view text) {
    TXMLParseOutcome outcome;
    auto document = ParseXMLDocument(text, outcome);
    if (!outcome.Ok) {
        throw EDOMParseError(outcome.Reason);
    }
    // A null node here means the parsed text has no element; the message then quotes at most 100
    // characters of the text.
    pugi::xml_node root = document->document_element();
    if (!root) {
        throw Exception("XML format error: root not found!\r\r" + Utf8Prefix(text, 100));
    }
    return TXMLNode(std::move(document), root);
}

bool SameXMLName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LatinLower(a[i]) != LatinLower(b[i])) {
            return false;
        }
    }
    return true;
}

bool FindChildNode(const TXMLNode& node, std::string_view name, TXMLNode& child) {
    // Cleared before the null check, so a false result never leaves a stale node behind.
    child = TXMLNode();
    if (!node) {
        return false;
    }
    for (pugi::xml_node candidate : node.Raw().children()) {
        // Non-element children are skipped; among several matches the first in document order
        // wins.
        if (candidate.type() == pugi::node_element && SameXMLName(candidate.name(), name)) {
            child = node.Wrap(candidate);
            return true;
        }
    }
    return false;
}

TXMLNode GetChildNode(const TXMLNode& node, std::string_view name) {
    TXMLNode child;
    if (!FindChildNode(node, name, child)) {
        throw Exception("XML format error: child node with name \"" + std::string(name) +
                        "\" not found");
    }
    return child;
}

TXMLNode SetChildCData(const TXMLNode& node, std::string_view name, std::string_view value) {
    const std::string text(value);
    TXMLNode child;
    // A child whose only content is one CDATA node is updated in place; a child with several
    // children is emptied before the new CDATA node is added.
    if (FindChildNode(node, name, child)) {
        pugi::xml_node raw = child.Raw();
        pugi::xml_node only = raw.first_child();
        const bool single = only && !only.next_sibling();
        if (single && only.type() == pugi::node_cdata) {
            only.set_value(text.c_str());
            return child.Wrap(only);
        }
        if (!single) {
            while (pugi::xml_node first = raw.first_child()) {
                raw.remove_child(first);
            }
        }
    } else {
        child = node.AddChild(name);
    }
    pugi::xml_node cdata = child.Raw().append_child(pugi::node_cdata);
    cdata.set_value(text.c_str());
    return child.Wrap(cdata);
}

TXMLValue GetChildCData(const TXMLNode& node, std::string_view name) {
    TXMLNode child;
    if (!FindChildNode(node, name, child)) {
        return std::nullopt;
    }
    std::string text;
    // Only direct CDATA children are joined and plain text is ignored, so a present child without
    // CDATA gives an empty string, not null.
    for (pugi::xml_node part : child.Raw().children()) {
        if (part.type() == pugi::node_cdata) {
            text += part.value();
        }
    }
    return text;
}

bool GetAttr(const TXMLNode& node, std::string_view name, TXMLValue& value) {
    value.reset();
    if (!node) {
        return false;
    }
    // Attribute names match exactly, unlike element names; an empty attribute gives an empty
    // string and true.
    pugi::xml_attribute attr = node.Raw().attribute(std::string(name).c_str());
    if (attr) {
        value = attr.value();
    }
    return value.has_value();
}

bool GetAttrStr(const TXMLNode& node, std::string_view name, std::string& value) {
    TXMLValue raw;
    const bool present = GetAttr(node, name, raw);
    value = XMLValueToStr(raw);
    return present;
}

std::string GetAttrRequired(const TXMLNode& node, std::string_view name) {
    TXMLValue value;
    if (!GetAttr(node, name, value)) {
        throw Exception("XMLPr: XML node \"" + node.Name() + "\" has no attribute \"" +
                        std::string(name) + "\"");
    }
    return *value;
}

std::string GetAttrDef(const TXMLNode& node, std::string_view name, std::string_view defaultValue) {
    TXMLValue value;
    // A present but empty attribute wins over the default.
    return GetAttr(node, name, value) ? *value : std::string(defaultValue);
}

bool GetAttrNotEmpty(const TXMLNode& node, std::string_view name, std::string& value) {
    return GetAttrStr(node, name, value) && !value.empty();
}

bool GetChildValue(const TXMLNode& node, std::string_view name, TXMLValue& value) {
    value.reset();
    TXMLNode child;
    if (!FindChildNode(node, name, child)) {
        return false;
    }
    // No children gives an empty string, and one text or CDATA child gives its text. Anything
    // else, such as a nested element, leaves the value null while the result stays true.
    pugi::xml_node only = child.Raw().first_child();
    if (!only) {
        value = std::string();
    } else if (!only.next_sibling() &&
               (only.type() == pugi::node_pcdata || only.type() == pugi::node_cdata)) {
        value = only.value();
    }
    return true;
}

bool GetChildValueStr(const TXMLNode& node, std::string_view name, std::string& value) {
    TXMLValue raw;
    const bool found = GetChildValue(node, name, raw);
    value = XMLValueToStr(raw);
    return found;
}

TXMLChildNodeEnumerator::TXMLChildNodeEnumerator(const TXMLChildNodeEnumeration* enumeration)
    : FEnumeration(enumeration) {}

bool TXMLChildNodeEnumerator::MoveNext() {
    if (!FCanModeNext) {
        return false;
    }
    const TXMLNode& node = FEnumeration->Node();
    // FIndex below zero marks the first step: the children are copied once, and later steps walk
    // this copy.
    if (FIndex < 0 && node) {
        for (pugi::xml_node child : node.Raw().children()) {
            FChildNodes.push_back(child);
        }
    }
    bool result = false;
    for (;;) {
        // Skips non-element children. At the end Current becomes a null node and FCanModeNext
        // stays false, so later calls return false at once.
        ++FIndex;
        if (static_cast<std::size_t>(FIndex) < FChildNodes.size()) {
            FCurrentNode = node.Wrap(FChildNodes[static_cast<std::size_t>(FIndex)]);
            if (FCurrentNode.IsElement()) {
                result = true;
                break;
            }
        } else {
            FCurrentNode = TXMLNode();
            break;
        }
    }
    FCanModeNext = result;
    return result;
}

}  // namespace velm

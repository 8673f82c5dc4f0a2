/*
 * Wraps parsed documents as TXMLNode roots and walks them by exact element name. Both parse entry
 * points pass the outcome to DomElementOf, which chooses between a root, a null node and an
 * exception. The finders return nodes through Wrap, so each one shares the document. The CDATA
 * readers join CDATA children only, and DecodeLineBreakRefs rewrites two numeric references in
 * plain text.
 */
#include "client/common/XMLUtils.h"

namespace velm {

namespace {

// Only direct CDATA children count: <a>x<![CDATA[y]]><b><![CDATA[z]]></b></a> gives "y".
std::string CDataOf(pugi::xml_node node) {
    std::string text;
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_cdata) {
            text += child.value();
        }
    }
    return text;
}

TXMLNode DomElementOf(std::shared_ptr<pugi::xml_document> document, const TXMLParseOutcome& outcome,
                      bool raiseOnError) {
    // A well-formed text without an element also gives a null root here, so with raiseOnError it
    // raises with "No document element found (offset 0)".
    pugi::xml_node root = outcome.Ok ? document->document_element() : pugi::xml_node();
    if (!root && raiseOnError) {
        throw Exception("Error loading XML:\r\n" + outcome.Reason);
    }
    return TXMLNode(std::move(document), root);
}

}  // namespace

TXMLNode ParseDomElement(std::string_view text, bool raiseOnError) {
    TXMLParseOutcome outcome;
    auto document = ParseXMLDocument(text, outcome);
    return DomElementOf(std::move(document), outcome, raiseOnError);
}

TXMLNode ParseDomElementInPlace(std::string text, bool raiseOnError) {
    TXMLParseOutcome outcome;
    auto document = ParseXMLDocumentInPlace(std::move(text), outcome);
    return DomElementOf(std::move(document), outcome, raiseOnError);
}

pugi::xml_node NextInDocumentOrder(pugi::xml_node node, pugi::xml_node root) {
    if (pugi::xml_node child = node.first_child()) {
        return child;
    }
    // Climbs until an ancestor has a next sibling, stopping at root so the walk never leaves
    // root's subtree.
    while (node && node != root && !node.next_sibling()) {
        node = node.parent();
    }
    if (!node || node == root) {
        return {};
    }
    return node.next_sibling();
}

TXMLNode FindDomChild(const TXMLNode& element, std::string_view name) {
    if (!element) {
        return {};
    }
    for (pugi::xml_node child : element.Raw().children()) {
        if (child.type() == pugi::node_element && name == child.name()) {
            return element.Wrap(child);
        }
    }
    return {};
}

TXMLNode FirstDomChild(const TXMLNode& element) {
    if (!element) {
        return {};
    }
    return element.Wrap(element.Raw().find_child(
        [](pugi::xml_node child) { return child.type() == pugi::node_element; }));
}

TXMLNode NextDomSibling(const TXMLNode& element) {
    if (!element) {
        return {};
    }
    // Matching is by name, so comments and text between the elements are passed over.
    return element.Wrap(element.Raw().next_sibling(element.Raw().name()));
}

std::string DomCDataText(const TXMLNode& node) {
    return node ? CDataOf(node.Raw()) : std::string();
}

std::string DomTagCDataText(const TXMLNode& element, std::string_view tagName) {
    if (!element) {
        return {};
    }
    const std::string name(tagName);
    // find_node searches the descendants of element depth first and does not test element itself.
    pugi::xml_node found = element.Raw().find_node([&](pugi::xml_node node) {
        return node.type() == pugi::node_element && name == node.name();
    });
    return found ? CDataOf(found) : std::string();
}

std::string DecodeLineBreakRefs(std::string_view text, bool crlf) {
    constexpr std::string_view kCR = "&#13;";
    constexpr std::string_view kLF = "&#10;";
    // npos is the largest size_t, so the minimum is npos only when neither reference occurs.
    const std::size_t first = std::min(text.find(kCR), text.find(kLF));
    if (first == std::string_view::npos) {
        return std::string(text);
    }
    std::string result;
    result.reserve(static_cast<std::size_t>(static_cast<double>(text.size()) * 1.2));
    result.append(text.substr(0, first));
    for (std::size_t pos = first; pos < text.size();) {
        const std::string_view rest = text.substr(pos);
        // Example: "a&#13;&#10;b" gives "a\r\nb" with crlf and "a\nb" without.
        if (rest.starts_with(kCR)) {
            pos += kCR.size();
        } else if (rest.starts_with(kLF)) {
            result += crlf ? "\r\n" : "\n";
            pos += kLF.size();
        } else {
            result += text[pos++];
        }
    }
    return result;
}

}  // namespace velm

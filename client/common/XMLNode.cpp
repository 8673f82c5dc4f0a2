#include "client/common/XMLNode.h"

#include <sstream>

namespace velm {

namespace {

// Comments, declarations and CDATA sections are kept as distinct nodes; whitespace-only text is
// dropped and no external entity is ever resolved (the parser has no DTD support).
constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_comments | pugi::parse_declaration | pugi::parse_pi;

struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

}  // namespace

std::string TXMLNode::Xml() const {
    StringWriter writer;
    node_.print(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return writer.text;
}

TXMLNode TXMLNode::AddChild(std::string_view name) const {
    pugi::xml_node parent = node_;
    pugi::xml_node child = parent.append_child(pugi::node_element);
    child.set_name(std::string(name).c_str());
    return Wrap(child);
}

void TXMLNode::SetAttr(std::string_view name, std::string_view value) const {
    const std::string key(name);
    pugi::xml_node node = node_;
    pugi::xml_attribute attr = node.attribute(key.c_str());
    if (!attr) {
        attr = node.append_attribute(key.c_str());
    }
    attr.set_value(std::string(value).c_str());
}

namespace {

std::string Reason(std::string_view what, std::ptrdiff_t offset) {
    std::ostringstream reason;
    reason << what << " (offset " << offset << ")";
    return reason.str();
}

// The first node nested deeper than kMaxXMLDepth, or a null node. Iterative: the document may
// come from anyone.
pugi::xml_node FirstTooDeep(const pugi::xml_document& document) {
    int depth = 0;
    pugi::xml_node node = document.first_child();
    while (node) {
        if (pugi::xml_node child = node.first_child()) {
            if (++depth >= kMaxXMLDepth) {
                return child;
            }
            node = child;
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
            if (node == document) {
                return {};
            }
        }
        if (node) {
            node = node.next_sibling();
        }
    }
    return {};
}

// The checks beyond the DOM library's own, on a document just parsed.
void CheckParsed(const pugi::xml_document* document, const pugi::xml_parse_result& result,
                 TXMLParseOutcome& outcome) {
    outcome = TXMLParseOutcome();
    if (!result) {
        outcome.Ok = false;
        outcome.Reason = Reason(result.description(), result.offset);
        return;
    }
    // A text without any element is "no element" (whatever text it holds), not a parse error.
    pugi::xml_node outsideText;
    int elements = 0;
    for (pugi::xml_node child : document->children()) {
        if (child.type() == pugi::node_element && ++elements > 1) {
            outcome.Ok = false;
            outcome.Reason = Reason("More than one document element", child.offset_debug());
            return;
        }
        if (!outsideText &&
            (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)) {
            outsideText = child;
        }
    }
    if (elements == 0) {
        outcome.NoElement = true;
        outcome.Reason = Reason("No document element found", 0);
        return;
    }
    if (outsideText) {
        outcome.Ok = false;
        outcome.Reason = Reason("Text outside the document element", outsideText.offset_debug());
        return;
    }
    if (pugi::xml_node deep = FirstTooDeep(*document)) {
        outcome.Ok = false;
        outcome.Reason =
            Reason("Elements nested deeper than " + std::to_string(kMaxXMLDepth) + " levels",
                   deep.offset_debug());
    }
}

// A document parsed in place and the text it points into, kept together.
struct TTextDocument {
    std::string text;
    pugi::xml_document document;
};

}  // namespace

// As a fragment, so that text outside the document element stays visible and is refused by
// CheckParsed instead of being dropped; whitespace-only text is still dropped.
std::shared_ptr<pugi::xml_document> ParseXMLDocument(std::string_view text,
                                                     TXMLParseOutcome& outcome) {
    auto document = std::make_shared<pugi::xml_document>();
    CheckParsed(document.get(),
                document->load_buffer(text.data(), text.size(),
                                      kParseOptions | pugi::parse_fragment, pugi::encoding_utf8),
                outcome);
    return document;
}

std::shared_ptr<pugi::xml_document> ParseXMLDocumentInPlace(std::string text,
                                                            TXMLParseOutcome& outcome) {
    auto owner = std::make_shared<TTextDocument>();
    owner->text = std::move(text);
    std::shared_ptr<pugi::xml_document> document(owner, &owner->document);
    CheckParsed(
        document.get(),
        document->load_buffer_inplace(owner->text.data(), owner->text.size(),
                                      kParseOptions | pugi::parse_fragment, pugi::encoding_utf8),
        outcome);
    return document;
}

}  // namespace velm

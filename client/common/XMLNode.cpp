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

std::shared_ptr<pugi::xml_document> ParseXMLDocument(std::string_view text,
                                                     pugi::xml_parse_result& result) {
    auto document = std::make_shared<pugi::xml_document>();
    result = document->load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
    return document;
}

std::string XMLParseReason(const pugi::xml_parse_result& result) {
    std::ostringstream reason;
    reason << result.description() << " (offset " << result.offset << ")";
    return reason.str();
}

}  // namespace velm

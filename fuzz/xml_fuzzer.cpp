// Feeds arbitrary text to every XML reader that sees server answers: the DOM parsers and the
// text-level scanners. Only the system's own exceptions are expected; anything else is a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/common/NXMLUtils.h"
#include "client/common/XMLText.h"
#include "client/common/XMLUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const velm::TXMLNode root = velm::GetXMLRoot(text);
        for (const velm::TXMLNode& child : velm::ChildElements(root)) {
            (void)velm::GetChildCData(root, child.Name());
            (void)child.Xml();
        }
    } catch (const velm::Exception&) {
    }
    try {
        (void)velm::DomTagCDataText(velm::ParseDomElement(text, true), "RESULT");
    } catch (const velm::Exception&) {
    }
    try {
        std::size_t pos = 0;
        (void)velm::ReadXMLContent(text, pos);
        if (pos > text.size())
            __builtin_trap();
    } catch (const velm::Exception&) {
    }
    try {
        std::string content;
        (void)velm::ExtractCDataElement(text, "RESULT", content);
    } catch (const velm::Exception&) {
    }
    (void)velm::DecodeLineBreakRefs(text, true);
    return 0;
}

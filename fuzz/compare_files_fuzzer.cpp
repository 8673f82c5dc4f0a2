// Feeds arbitrary compare_files answers to the reading the server strategy does: the answer
// processing of the session (warnings and hints taken out), the walk that collects every FILE
// element at any depth, and the attributes of each. Only the system's own exceptions are
// expected. Budget: an accepted answer is never nested deeper than kMaxXMLDepth, so no walk over
// it needs more stack than that; inputs above 1 MiB are skipped to keep runs fast.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/common/BootLog.h"
#include "client/common/NXMLUtils.h"
#include "client/serverconn/NServerMain.h"
#include "client/updater/src/ClientUpdateUtils.h"

namespace {

int Depth(pugi::xml_node node) {
    int depth = 0;
    for (; node.parent(); node = node.parent()) {
        ++depth;
    }
    return depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    velm::BootLogFolder = "/nonexistent-velm-fuzz/";  // failures are logged; not here
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const velm::TXMLNode document = velm::ProcessXMLResult(text);
        const velm::TXMLNode answer = document.Wrap(document.Raw().find_child(
            [](pugi::xml_node node) { return node.type() == pugi::node_element; }));
        for (const velm::TXMLNode& file : velm::CompareFilesAnswerFiles(answer)) {
            if (file.Name() != "FILE" || Depth(file.Raw()) > velm::kMaxXMLDepth)
                __builtin_trap();
            (void)velm::GetAttrDef(file, "action", "");
            (void)velm::GetAttrDef(file, "NAME", "");
            (void)velm::GetAttrDef(file, "CRC", "");
        }
    } catch (const velm::Exception&) {
    }
    return 0;
}

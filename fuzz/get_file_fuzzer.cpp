// Feeds arbitrary get_file answers to the reading of one part: the answer processing of the
// session, the FILE element, the base64 data, part_size, finished and time. Only the system's
// own exceptions are expected, and a part never holds more bytes than its text could encode.
// Inputs above 1 MiB are skipped (a real part is about 133 KB of base64).
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/common/BootLog.h"
#include "client/common/Utils.h"
#include "client/serverconn/NServerMain.h"
#include "client/updater/src/ClientUpdateUtils.h"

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
        const velm::TFilePart part = velm::ReadFilePart(answer, "fuzz.bpl");
        if (part.Data.size() > size)
            __builtin_trap();
        (void)velm::TextToDateTime(part.Time);
    } catch (const velm::Exception&) {
    }
    return 0;
}

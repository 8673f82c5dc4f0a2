// Feeds arbitrary resource descriptions (the client_resource_description the server sends) to
// what the updater reads from them: the line-break references, the required names and the masks
// of the named resources. Only the system's own exceptions are expected, and the masks are
// never repeated (case ignored). Inputs above 1 MiB are skipped.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "client/common/NXMLUtils.h"
#include "client/common/XMLUtils.h"
#include "client/updater/src/ClientUpdateUtils.h"
#include "client/updater/src/Updater_Params.h"
#include "platform/TextCase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    const std::string text =
        velm::DecodeLineBreakRefs(std::string(reinterpret_cast<const char*>(data), size), true);
    try {
        const velm::TXMLNode root = velm::GetXMLRoot(text);
        std::vector<std::string> names = velm::TUpdaterParams::GetResNames(root);
        names.emplace_back("client");
        std::set<std::string> seen;
        for (const std::string& mask : velm::ResourceMasks(root, names)) {
            if (mask.empty() || !seen.insert(velm::FoldCase(mask)).second)
                __builtin_trap();
        }
    } catch (const velm::Exception&) {
    }
    return 0;
}

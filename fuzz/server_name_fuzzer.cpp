// Feeds arbitrary NAME values of a server's answer to the check that turns them into paths inside
// the client folder. An accepted name must stay inside the folder: relative, no "." or ".."
// component, no empty component, no control character.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "client/serverconn/NError.h"
#include "client/updater/src/ClientUpdateUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    std::string relative;
    try {
        relative = velm::ServerNameToRelativePath(name);
    } catch (const velm::ENError&) {
        return 0;
    }
    if (relative.empty() || relative.front() == '/')
        __builtin_trap();
    for (const auto& part : std::filesystem::path(relative)) {
        const std::string text = part.string();
        if (text.empty() || text == "." || text == ".." || text == "/")
            __builtin_trap();
    }
    for (const char c : relative) {
        if (static_cast<unsigned char>(c) < 0x20)
            __builtin_trap();
    }
    const auto joined = (std::filesystem::path("/root/client") / relative).lexically_normal();
    if (joined.string().rfind("/root/client/", 0) != 0)
        __builtin_trap();
    return 0;
}

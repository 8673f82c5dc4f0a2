// Feeds arbitrary name and mask pairs (split at the first NUL) to the mask matcher of the
// inventories; masks come from the application server's resource description. A mask without
// wildcards must match exactly the names equal to it without regard to case, and "*" every name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/updater/src/ClientUpdateClasses.h"
#include "platform/Exception.h"
#include "platform/TextCase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view name = input.substr(0, split);
    const std::string_view mask = split == std::string_view::npos ? "*" : input.substr(split + 1);
    try {
        const bool match = velm::MatchesMask(name, mask);
        if (mask.find_first_of("*?[") == std::string_view::npos &&
            match != velm::EqualsNoCase(name, mask))
            __builtin_trap();
        if (!velm::MatchesMask(name, "*"))
            __builtin_trap();
    } catch (const velm::Exception&) {
    }
    return 0;
}

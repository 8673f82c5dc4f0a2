// The answer of a time-stamp authority, as the crypto adapter library reads it.
#include <cstddef>
#include <cstdint>

#include "quillhost/adapter/XLong.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t digest[32] = {};
    try {
        velm::adapter::TimeStampTokenOf(velm::adapter::View(data, size), "1.2.643.7.1.1.2.2",
                                        velm::adapter::View(digest, sizeof digest), 1, "");
    } catch (const velm::adapter::TAdapterError&) {
    }
    return 0;
}

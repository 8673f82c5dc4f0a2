// A time-stamp token as the crypto adapter library verifies it before putting it into a
// signature: CMS structure, signature, the authority's certificate and its ESS link.
#include <cstddef>
#include <cstdint>

#include "quillhost/adapter/XLong.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        velm::adapter::VerifyTimeStampToken(velm::adapter::View(data, size), nullptr, {}, "");
    } catch (const velm::adapter::TAdapterError&) {
    }
    return 0;
}

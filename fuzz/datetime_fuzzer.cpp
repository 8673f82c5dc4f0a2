// Feeds arbitrary text to the reader of wire date-time texts. A text it accepts must survive a
// round trip through the writer.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/common/Utils.h"
#include "platform/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const velm::TDateTime value = velm::TextToDateTime(text);
        const velm::TDateTime again = velm::TextToDateTime(velm::DateTimeToText(value));
        if (std::fabs(again - value) > 1.0 / velm::kMSecsPerDay)
            __builtin_trap();
    } catch (const velm::Exception&) {
    }
    return 0;
}

// Feeds arbitrary get_file answers to the reading of one part: the answer processing of the
// session, the FILE element, the base64 data, part_size, finished and time. Only the system's
// own exceptions are expected, a part never holds more bytes than its text could encode, and an
// answer read with its longest text (of 8 characters or more) kept from the parser reads as the
// answer parsed whole does. Inputs above 1 MiB are skipped (a real part is about 133 KB of base64).
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/common/BootLog.h"
#include "client/common/Utils.h"
#include "client/updater/src/ClientUpdateUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    velm::BootLogFolder = "/nonexistent-velm-fuzz/";  // failures are logged; not here
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto reading = [&](std::size_t runFrom) -> std::string {
        try {
            const velm::TFilePart part = velm::ReadFilePartAnswer(text, "fuzz.bpl", runFrom);
            if (part.Data.size() > size)
                __builtin_trap();
            (void)velm::TextToDateTime(part.Time);
            return "ok " + part.Data + (part.Finished ? "+" : "-") + part.Time;
        } catch (const velm::Exception& e) {
            return std::string("error ") + e.what();
        }
    };
    if (reading(8) != reading(SIZE_MAX))
        __builtin_trap();
    return 0;
}

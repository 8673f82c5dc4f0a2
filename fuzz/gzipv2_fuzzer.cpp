// Feeds arbitrary bytes to the "gzipv2" reader, framed and unframed. Only its data error is
// expected; a frame it accepts must survive a round trip through the writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/serverconn/CompressionUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const std::string& input : {std::string(bytes), "gzipv2" + std::string(bytes)}) {
        try {
            const std::string plain = velm::DecompressData(input);
            if (velm::DecompressData(velm::CompressData(plain)) != plain &&
                plain.size() > velm::kCompressThreshold) {
                __builtin_trap();
            }
        } catch (const velm::EZDecompressionError&) {
        }
    }
    return 0;
}

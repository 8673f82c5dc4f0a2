// Feeds arbitrary texts to the readers of the data calls: the array text (with counts taken from
// the input's first bytes), the fetch answer and the metadata text. Only the system's own
// exceptions are expected.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/serverconn/NServerData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
    try {
        const velm::TNVariant array =
            velm::TextToVarArray(text, data[0] % 16, data[1] % 16, (data[2] & 1) != 0);
        (void)velm::VarArrayToText(array.Dims == 1 ? array : velm::TNVariant());
    } catch (const velm::Exception&) {
    }
    try {
        (void)velm::ReadFetchAnswer(text);
    } catch (const velm::Exception&) {
    }
    try {
        velm::TNServerMetadata metadata;
        metadata.LoadFromXML(text);
    } catch (const velm::Exception&) {
    }
    return 0;
}

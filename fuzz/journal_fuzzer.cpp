// Feeds arbitrary text to the reader of the update journal, which a restart trusts to move
// files back. Every name it hands out must stay inside the journal's folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/updater/src/ClientUpdateClasses.h"
#include "platform/FileSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const velm::TJournalContents journal = velm::ParseUpdateJournal(text);
    if (!journal.valid && (!journal.records.empty() || journal.committed))
        __builtin_trap();
    for (const auto& [tag, name] : journal.records) {
        if ((tag != 'D' && tag != 'N' && tag != 'C') || !velm::IsConfinedRelativeName(name))
            __builtin_trap();
    }
    return 0;
}

/*
 * Answers the shared "--help" and "--version" switches of the tools. The version text is built
 * from the version record of the running program file. The switch handler writes either that text
 * or the usage text to standard output and returns the exit status.
 */
#include "tools/common/ToolSwitches.h"

#include <cstdio>
#include <vector>

#include "platform/Folders.h"
#include "platform/VersionRecord.h"

namespace velm {

std::string ToolVersionText(std::string_view name) {
    std::string text(name);
    const std::vector<std::uint8_t> record = ReadVersionRecordBytes(OwnExecutablePath());
    if (record.size() != kVersionRecordSize) {
        return text + " (no version record)";
    }
    text += ' ';
    // Each pair of bytes is one part of the version, low byte first. For example, the bytes 0x02
    // and 0x01 give 2 | (1 << 8) = 258. A dot follows every part but the last.
    for (std::size_t i = 0; i < kVersionRecordSize; i += 2) {
        // The parts are little-endian 16-bit values.
        text += std::to_string(record[i] | (record[i + 1] << 8));
        text += i + 2 < kVersionRecordSize ? "." : "";
    }
    return text;
}

std::optional<int> HandleStandardSwitches(int argc, char** argv, std::string_view name,
                                          std::string_view usage) {
    if (argc < 2) {
        return std::nullopt;
    }
    const std::string_view first = argv[1];
    std::string text;
    if (first == "--version") {
        text = ToolVersionText(name) + "\n";
    } else if (first == "--help") {
        text = std::string(usage) + "\nSee the manual page: man " + std::string(name) + "\n";
    } else {
        return std::nullopt;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Exit status 1 means the answer could not be flushed to standard output.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace velm

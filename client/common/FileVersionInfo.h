// The version record of a program file (see platform/VersionRecord.h) as the updater reads it:
// to name its settings key after the client's version and to write versions into the log.
// A value type; no operation fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velm {

// The fixed version information: file version as two 32-bit halves, each holding two 16-bit
// parts (major.minor in the most significant half, release.build in the least).
struct TFixedFileInfo {
    std::uint32_t dwFileVersionMS = 0;
    std::uint32_t dwFileVersionLS = 0;
};

struct TFileVersionInfo {
    std::int64_t FSize = 0;           // size of the record found; 0 when there is none
    std::vector<std::uint8_t> FInfo;  // the whole record, empty when none was read

    // Reads the record of the file, or of the running program for an empty name.
    void Init(const std::string& fileName);
    bool IsEmpty() const { return FInfo.empty(); }
    bool GetFixedInfo(TFixedFileInfo& info) const;
    // "major.minor", with the flag "major.minor.release.build"; empty without a record.
    std::string GetVerStr(bool minor) const;

    // "%d.%d" of the upper and lower 16 bits.
    static std::string ToStr(std::uint32_t value);
    static std::string GetFileVerStr(const std::string& fileName, bool minor);
    static std::string GetExeVerStr(bool minor);
};

}  // namespace velm

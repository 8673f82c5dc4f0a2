/*
 * Reads the version record of a file, or of the running program, into a byte buffer and formats
 * the file version stored in the record's first eight bytes as dotted numbers. GetFileVerStr and
 * GetExeVerStr wrap the Init then GetVerStr sequence on a temporary object.
 */
#include "client/common/FileVersionInfo.h"

#include <cstring>

#include "platform/Folders.h"
#include "platform/VersionRecord.h"

namespace velm {

void TFileVersionInfo::Init(const std::string& fileName) {
    // Cleared first, so an early return leaves IsEmpty true.
    FInfo.clear();
    std::string name = fileName;
    if (name.empty()) {
        try {
            name = OwnExecutablePath();
        } catch (...) {
            FSize = 0;
            return;
        }
    }
    FInfo = ReadVersionRecordBytes(name);
    FSize = static_cast<std::int64_t>(FInfo.size());
}

bool TFileVersionInfo::GetFixedInfo(TFixedFileInfo& info) const {
    // A record shorter than kVersionRecordSize counts as absent.
    if (IsEmpty() || FInfo.size() < kVersionRecordSize) {
        return false;
    }
    std::uint16_t parts[4];
    // Four 16-bit parts are copied in host byte order; parts 0 and 1 form the most significant
    // half, and parts 2 and 3 the least.
    std::memcpy(parts, FInfo.data(), sizeof(parts));
    info.dwFileVersionMS = (std::uint32_t{parts[0]} << 16) | parts[1];
    info.dwFileVersionLS = (std::uint32_t{parts[2]} << 16) | parts[3];
    return true;
}

std::string TFileVersionInfo::GetVerStr(bool minor) const {
    TFixedFileInfo info;
    if (!GetFixedInfo(info)) {
        return {};
    }
    std::string text = ToStr(info.dwFileVersionMS);
    if (minor) {
        text += "." + ToStr(info.dwFileVersionLS);
    }
    return text;
}

std::string TFileVersionInfo::ToStr(std::uint32_t value) {
    // Example: 0x00020005 gives "2.5".
    return std::to_string(value >> 16) + "." + std::to_string(value & 0xFFFF);
}

std::string TFileVersionInfo::GetFileVerStr(const std::string& fileName, bool minor) {
    TFileVersionInfo info;
    info.Init(fileName);
    return info.GetVerStr(minor);
}

std::string TFileVersionInfo::GetExeVerStr(bool minor) {
    return GetFileVerStr({}, minor);
}

}  // namespace velm

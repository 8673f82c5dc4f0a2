// The version record of a program file: four 16-bit parts (major, minor, release, build), the
// counterpart of the fixed part of a Windows version resource.
//
// Our own binaries carry it in an ELF note (owner "VELM", type 1, descriptor of four little-endian
// 16-bit parts) that VersionNote.cpp puts into every program built with velm_add_executable.
// `ReadVersionRecordBytes` reads it from any file and never fails: a file that cannot be read,
// is no ELF file or has no such note has no record. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velm {

inline constexpr char kVersionNoteOwner[] = "VELM";
inline constexpr std::uint32_t kVersionNoteType = 1;
inline constexpr std::size_t kVersionRecordSize = 8;

// The descriptor bytes of the version note of the file, empty when it has none.
std::vector<std::uint8_t> ReadVersionRecordBytes(const std::string& fileName);

}  // namespace velm

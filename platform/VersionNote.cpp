// The version record of the program this object is linked into (see VersionRecord.h).
// VELM_VERSION_MAJOR .. VELM_VERSION_BUILD come from the build; the project version is their
// one source.
#include <cstdint>

namespace {

struct VersionNote {
    std::uint32_t nameSize;
    std::uint32_t descSize;
    std::uint32_t type;
    char name[8];
    std::uint16_t parts[4];
};

[[gnu::section(".note.velm.version"), gnu::used,
  gnu::aligned(4)]] const VersionNote kVersionNote = {
    5,
    8,
    1,
    "VELM",
    {VELM_VERSION_MAJOR, VELM_VERSION_MINOR, VELM_VERSION_RELEASE, VELM_VERSION_BUILD}};

}  // namespace

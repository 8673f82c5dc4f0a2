/*
 * Finds the velm version note in an ELF file and returns its descriptor bytes.
 * ReadVersionRecordBytes checks the ELF identification, accepts only little-endian files and picks
 * the 32- or 64-bit header types. ReadFromElf then walks the section headers and, if they give
 * nothing, the program headers, passing each notes area to FindNote. Every read goes through
 * FileReader's positioned reads, and any failed read, bound or size check means no record rather
 * than an error.
 */
#include "platform/VersionRecord.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace velm {

namespace {

// Upper bound for a notes area we are willing to read; real ones are a few hundred bytes.
constexpr std::uint64_t kMaxNotesSize = 1 << 20;
// Caps the section count so a corrupt header cannot drive an endless run of reads.
constexpr std::uint64_t kMaxSections = 1 << 16;

class FileReader {
  public:
    explicit FileReader(const std::string& name)
        : fd_(::open(name.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileReader() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // pread may return fewer bytes than asked for, so the read loops; end of file (0) or an error
    // makes the whole read fail.
    bool Read(std::uint64_t offset, void* buffer, std::size_t size) const {
        auto* out = static_cast<char*>(buffer);
        while (size > 0) {
            ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
            if (n <= 0)
                return false;
            out += n;
            offset += static_cast<std::uint64_t>(n);
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
};

// Rounds up to a multiple of 4, the padding used for note names and descriptors: 5 becomes 8.
std::uint64_t Align4(std::uint64_t value) {
    return (value + 3) & ~std::uint64_t{3};
}

// Walks one notes area and returns the descriptor of our version note, if present.
std::optional<std::vector<std::uint8_t>> FindNote(const FileReader& file, std::uint64_t offset,
                                                  std::uint64_t size) {
    if (size == 0 || size > kMaxNotesSize) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> area(size);
    if (!file.Read(offset, area.data(), area.size())) {
        return std::nullopt;
    }
    std::uint64_t pos = 0;
    // Each note is a 12-byte header of name size, descriptor size and type, followed by the padded
    // name and the padded descriptor. For the version note, "VELM" with its terminator is 5 bytes
    // padded to 8, so the 8-byte descriptor starts 20 bytes in and the next note 28 bytes in.
    while (pos + 12 <= size) {
        std::uint32_t header[3];
        std::memcpy(header, area.data() + pos, sizeof(header));
        const std::uint64_t nameSize = header[0];
        const std::uint64_t descSize = header[1];
        const std::uint64_t nameStart = pos + 12;
        const std::uint64_t descStart = nameStart + Align4(nameSize);
        // Subtracting instead of adding keeps a huge descSize from wrapping around; a note that
        // runs past the area ends the search of this area.
        if (descStart > size || descSize > size - descStart) {
            return std::nullopt;
        }
        // sizeof counts the terminating zero, so the owner must be exactly "VELM" plus its zero
        // byte.
        if (header[2] == kVersionNoteType && nameSize == sizeof(kVersionNoteOwner) &&
            std::memcmp(area.data() + nameStart, kVersionNoteOwner, nameSize) == 0) {
            return std::vector<std::uint8_t>(
                area.begin() + static_cast<std::ptrdiff_t>(descStart),
                area.begin() + static_cast<std::ptrdiff_t>(descStart + descSize));
        }
        pos = descStart + Align4(descSize);
    }
    return std::nullopt;
}

template <typename Ehdr, typename Shdr, typename Phdr>
std::vector<std::uint8_t> ReadFromElf(const FileReader& file) {
    Ehdr eh{};
    if (!file.Read(0, &eh, sizeof(eh))) {
        return {};
    }
    // Section headers describe every notes section, also of files without program headers.
    if (eh.e_shentsize == sizeof(Shdr) && eh.e_shnum > 0 && eh.e_shnum < kMaxSections) {
        for (std::uint64_t i = 0; i < eh.e_shnum; ++i) {
            Shdr sh{};
            // A section header that cannot be read ends the section walk, but the program headers
            // are still tried.
            if (!file.Read(eh.e_shoff + i * sizeof(Shdr), &sh, sizeof(sh))) {
                break;
            }
            if (sh.sh_type == SHT_NOTE) {
                if (auto desc = FindNote(file, sh.sh_offset, sh.sh_size)) {
                    return *desc;
                }
            }
        }
    }
    // Files stripped of their section headers still have the loaded notes segments.
    if (eh.e_phentsize == sizeof(Phdr) && eh.e_phnum > 0) {
        for (std::uint64_t i = 0; i < eh.e_phnum; ++i) {
            Phdr ph{};
            if (!file.Read(eh.e_phoff + i * sizeof(Phdr), &ph, sizeof(ph))) {
                break;
            }
            if (ph.p_type == PT_NOTE) {
                if (auto desc = FindNote(file, ph.p_offset, ph.p_filesz)) {
                    return *desc;
                }
            }
        }
    }
    return {};
}

}  // namespace

std::vector<std::uint8_t> ReadVersionRecordBytes(const std::string& fileName) {
    FileReader file(fileName);
    unsigned char ident[EI_NIDENT];
    if (!file.IsOpen() || !file.Read(0, ident, sizeof(ident)) ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB) {
        return {};
    }
    if (ident[EI_CLASS] == ELFCLASS64) {
        return ReadFromElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Phdr>(file);
    }
    if (ident[EI_CLASS] == ELFCLASS32) {
        return ReadFromElf<Elf32_Ehdr, Elf32_Shdr, Elf32_Phdr>(file);
    }
    return {};
}

}  // namespace velm

#include "quillhost/service/ServBody.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace velm::http {

namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;

std::size_t PageRounded(std::size_t size) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

}  // namespace

TBody::TBody(std::string_view bytes) {
    if (bytes.empty())
        return;
    if (!Reserve(bytes.size()))
        throw std::bad_alloc();
    Append(bytes.data(), bytes.size());
}

TBody::TBody(TBody&& other) noexcept
    : FData(std::exchange(other.FData, nullptr)),
      FSize(std::exchange(other.FSize, 0)),
      FCapacity(std::exchange(other.FCapacity, 0)),
      FMapped(std::exchange(other.FMapped, false)) {}

TBody& TBody::operator=(TBody&& other) noexcept {
    if (this != &other) {
        Clear();
        FData = std::exchange(other.FData, nullptr);
        FSize = std::exchange(other.FSize, 0);
        FCapacity = std::exchange(other.FCapacity, 0);
        FMapped = std::exchange(other.FMapped, false);
    }
    return *this;
}

TBody::~TBody() {
    Clear();
}

bool TBody::Reserve(std::size_t capacity) {
    if (capacity <= FCapacity)
        return true;
    if (capacity < kMappedFrom) {
        void* grown = std::realloc(FData, capacity);
        if (grown == nullptr)
            return false;
        FData = static_cast<char*>(grown);
        FCapacity = capacity;
        return true;
    }
    const std::size_t length = PageRounded(capacity);
    void* grown = nullptr;
    if (FMapped) {
        // The kernel keeps the pages and, where the room behind is taken, moves them by their
        // page tables: no byte is copied.
        grown = ::mremap(FData, FCapacity, length, MREMAP_MAYMOVE);
    } else {
        grown = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (grown == MAP_FAILED)
        return false;
    // Huge pages fill only whole aligned 2 MiB ranges of the mapping, so they never hold more
    // than the capacity; a system that gives none on request keeps small pages.
    if (length >= kHugePage)
        ::madvise(grown, length, MADV_HUGEPAGE);
    if (!FMapped) {
        if (FSize > 0)
            std::memcpy(grown, FData, FSize);
        std::free(FData);
    }
    FData = static_cast<char*>(grown);
    FCapacity = length;
    FMapped = true;
    return true;
}

void TBody::Append(const char* bytes, std::size_t count) {
    if (count == 0)
        return;
    std::memcpy(FData + FSize, bytes, count);
    FSize += count;
}

void TBody::Clear() {
    if (FMapped)
        ::munmap(FData, FCapacity);
    else
        std::free(FData);
    FData = nullptr;
    FSize = FCapacity = 0;
    FMapped = false;
}

}  // namespace velm::http

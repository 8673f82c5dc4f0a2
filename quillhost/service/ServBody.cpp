#include "quillhost/service/ServBody.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
    if (!Reserve(bytes.size(), bytes.size()))
        throw std::bad_alloc();
    Append(bytes.data(), bytes.size());
}

TBody::TBody(TBody&& other) noexcept
    : FData(std::exchange(other.FData, nullptr)),
      FSize(std::exchange(other.FSize, 0)),
      FCapacity(std::exchange(other.FCapacity, 0)),
      FReserved(std::exchange(other.FReserved, 0)),
      FMapped(std::exchange(other.FMapped, false)) {}

TBody& TBody::operator=(TBody&& other) noexcept {
    if (this != &other) {
        Clear();
        FData = std::exchange(other.FData, nullptr);
        FSize = std::exchange(other.FSize, 0);
        FCapacity = std::exchange(other.FCapacity, 0);
        FReserved = std::exchange(other.FReserved, 0);
        FMapped = std::exchange(other.FMapped, false);
    }
    return *this;
}

TBody::~TBody() {
    Clear();
}

bool TBody::Reserve(std::size_t capacity, std::size_t most) {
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
    if (!FMapped) {
        // Address space for the most the body may come to, starting at a huge page boundary;
        // only what the capacity covers is usable (and held once written).
        const std::size_t reserved = PageRounded(std::max(most, capacity));
        void* space = ::mmap(nullptr, reserved + kHugePage, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (space == MAP_FAILED)
            return false;
        const auto at = reinterpret_cast<std::uintptr_t>(space);
        const std::uintptr_t aligned = (at + kHugePage - 1) / kHugePage * kHugePage;
        if (aligned > at)
            ::munmap(space, aligned - at);
        ::munmap(reinterpret_cast<void*>(aligned + reserved), at + kHugePage - aligned);
        auto* const data = reinterpret_cast<char*>(aligned);
        if (::mprotect(data, length, PROT_READ | PROT_WRITE) != 0) {
            ::munmap(data, reserved);
            return false;
        }
        // Huge pages fill only whole aligned 2 MiB ranges of the usable part, so they never
        // hold more than the capacity; a system that gives none on request keeps small pages.
        ::madvise(data, reserved, MADV_HUGEPAGE);
        if (FSize > 0)
            std::memcpy(data, FData, FSize);
        std::free(FData);
        FData = data;
        FReserved = reserved;
        FMapped = true;
    } else if (length > FReserved) {
        // Beyond what was foreseen: the whole reservation is made usable (one mapping again),
        // then the kernel enlarges it or moves its pages by their page tables; no byte is copied.
        if (FReserved > FCapacity &&
            ::mprotect(FData + FCapacity, FReserved - FCapacity, PROT_READ | PROT_WRITE) != 0)
            return false;
        void* grown = ::mremap(FData, FReserved, length, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED)
            return false;
        FData = static_cast<char*>(grown);
        FReserved = length;
    } else if (::mprotect(FData + FCapacity, length - FCapacity, PROT_READ | PROT_WRITE) != 0) {
        return false;
    }
    FCapacity = length;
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
        ::munmap(FData, FReserved);
    else
        std::free(FData);
    FData = nullptr;
    FSize = FCapacity = FReserved = 0;
    FMapped = false;
}

}  // namespace velm::http

/*
 * Keeps secret bytes in a heap block that is pinned against swapping and, where supported, left
 * out of core dumps; the block is wiped before it is freed. Growing copies the bytes into a new
 * block and wipes the old one, and a move hands the block over, leaving the source empty.
 */
#include "quillhost/wcrypto/Secret.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace velm {

namespace {

char* LockedBlock(std::size_t size) {
    void* block = ::operator new(size);
    // Best effort: an unprivileged process may have no locked memory left.
    ::mlock(block, size);
#ifdef MADV_DONTDUMP
    ::madvise(block, size, MADV_DONTDUMP);
#endif
    return static_cast<char*>(block);
}

// Wipes the whole capacity, not just the used size, so bytes left over from earlier growth are
// cleared too.
void FreeBlock(char* block, std::size_t size) {
    if (block == nullptr) {
        return;
    }
    OPENSSL_cleanse(block, size);
    ::munlock(block, size);
    ::operator delete(block);
}

}  // namespace

TSecret::TSecret(std::string_view bytes) {
    Append(bytes);
}

TSecret::~TSecret() {
    Clear();
}

TSecret::TSecret(TSecret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// Without the self check, Clear would free the block that is about to be taken back.
TSecret& TSecret::operator=(TSecret&& other) noexcept {
    if (this != &other) {
        Clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void TSecret::Clear() {
    FreeBlock(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

// Never shrinks: a smaller request leaves the block as it is.
void TSecret::Reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    char* block = LockedBlock(capacity);
    if (size_ > 0) {
        std::memcpy(block, data_, size_);
    }
    FreeBlock(data_, capacity_);
    data_ = block;
    capacity_ = capacity;
}

void TSecret::Append(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    if (size_ + bytes.size() > capacity_) {
        // At least 64 bytes, else double the needed size: 60 held plus 10 appended reserves 140.
        Reserve(std::max<std::size_t>(64, 2 * (size_ + bytes.size())));
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

}  // namespace velm

// The buffer of a request body. A body of megabytes (a document to sign) arrives in pieces and
// is read by its size as it grows, so the buffer must grow without copying what it holds and
// without touching fresh pages for bytes it already has: a large body lives in a mapping of its
// own, reserved in the address space up to the most the body may come to and made usable as it
// grows, with huge pages where the system gives them on request. A small body stays on the heap,
// sized to the byte. The memory goes back to the system when the body is dropped.
//
// Threads: one body belongs to one request.
#pragma once

#include <cstddef>
#include <string_view>

namespace velm::http {

class TBody {
  public:
    // From this size on, a body has a mapping of its own.
    static constexpr std::size_t kMappedFrom = 256 * 1024;

    TBody() = default;
    // A body of these bytes.
    explicit TBody(std::string_view bytes);
    TBody(TBody&& other) noexcept;
    TBody& operator=(TBody&& other) noexcept;
    TBody(const TBody&) = delete;
    TBody& operator=(const TBody&) = delete;
    ~TBody();

    const char* data() const { return FData; }
    char* data() { return FData; }
    std::size_t size() const { return FSize; }
    bool empty() const { return FSize == 0; }
    // The bytes held, which may be read and written: at least size(). Beyond size() they are
    // room to grow into and padding that a parser may read past the end.
    std::size_t capacity() const { return FCapacity; }
    std::string_view View() const { return {FData, FSize}; }

    // Makes the capacity at least `capacity` bytes, keeping the body; false when the memory
    // cannot be had (the body is unchanged). The new capacity may be larger (whole pages).
    // `most`: the largest capacity the body may come to; a large body keeps room in the
    // address space (not in memory) to grow in place up to it.
    bool Reserve(std::size_t capacity, std::size_t most);
    // Appends bytes within the capacity.
    void Append(const char* bytes, std::size_t count);
    // Where bytes written straight behind the body go (capacity() - size() of room), and
    // their count once written.
    char* End() { return FData + FSize; }
    void Grew(std::size_t count) { FSize += count; }
    // Drops the body and its memory.
    void Clear();

  private:
    char* FData = nullptr;
    std::size_t FSize = 0;
    std::size_t FCapacity = 0;
    std::size_t FReserved = 0;  // of the mapping: address space, usable up to the capacity
    bool FMapped = false;
};

}  // namespace velm::http

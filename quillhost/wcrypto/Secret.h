// A secret in memory: a password, a PIN or the bytes of a decrypted private key.
//
// The bytes live in a block of their own that is locked against swapping where the system allows
// it (mlock; a failure to lock is not an error, the block is still used), is left out of core
// dumps, and is wiped when the secret is destroyed, replaced or moved from. A secret is never
// copied implicitly; `Clone` makes the one deliberate copy. The text is never logged.
//
// Threads: an object is used by one thread at a time; distinct objects are independent.
#pragma once

#include <cstddef>
#include <string_view>

namespace velm {

class TSecret {
  public:
    TSecret() = default;
    explicit TSecret(std::string_view bytes);
    ~TSecret();
    TSecret(TSecret&& other) noexcept;
    TSecret& operator=(TSecret&& other) noexcept;
    TSecret(const TSecret&) = delete;
    TSecret& operator=(const TSecret&) = delete;

    TSecret Clone() const { return TSecret(View()); }
    // Wipes and frees the bytes; the secret is empty afterwards.
    void Clear();
    // Appends bytes (a character typed at a terminal); the block grows without leaving copies.
    void Append(std::string_view bytes);

    std::string_view View() const { return {data_, size_}; }
    const char* Data() const { return data_; }
    std::size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    bool operator==(const TSecret& other) const { return View() == other.View(); }

  private:
    void Reserve(std::size_t capacity);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace velm

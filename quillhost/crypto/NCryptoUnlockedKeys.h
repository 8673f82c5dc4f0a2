// The private keys of password-protected containers that the user unlocked, handed to the crypto
// adapter library while it signs (the program's answer to its kQueryUnlockedKey question, see
// NCryptoQarnIntf.h). A key is offered only while a `TUnlockedKeyOffer` for it lives: the signing
// request creates one around its signatures, so an unlocked key is never used by a request the
// user did not answer.
//
// Threads: any; the registry is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quillhost/wcrypto/Secret.h"

namespace velm {

// The unlocked key's PKCS#8 DER, shared between the offer and whoever remembers it.
using TUnlockedKey = std::shared_ptr<const TSecret>;

class TUnlockedKeyOffer {
  public:
    TUnlockedKeyOffer() = default;
    // Offers `key` for the container's key of `keySpec` until destroyed (a later offer for the
    // same key replaces it while it lives).
    TUnlockedKeyOffer(std::string container, std::uint32_t keySpec, TUnlockedKey key);
    ~TUnlockedKeyOffer();
    TUnlockedKeyOffer(TUnlockedKeyOffer&& other) noexcept;
    TUnlockedKeyOffer& operator=(TUnlockedKeyOffer&& other) noexcept;
    TUnlockedKeyOffer(const TUnlockedKeyOffer&) = delete;
    TUnlockedKeyOffer& operator=(const TUnlockedKeyOffer&) = delete;

  private:
    void Withdraw();
    std::string FContainer;
    std::uint32_t FKeySpec = 0;
    TUnlockedKey FKey;
};

// The key offered for a container's key of `keySpec`; null when none is.
TUnlockedKey FindUnlockedKey(const std::string& container, std::uint32_t keySpec);

}  // namespace velm

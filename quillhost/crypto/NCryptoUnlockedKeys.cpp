/*
 * Keeps one process-wide map from a container name and key spec to the offered key, guarded by a
 * mutex. An offer's constructor writes its key over any earlier entry; its destructor or
 * move-assignment withdraws it, erasing the entry only while the map still holds that same key.
 * FindUnlockedKey reads the map under the same mutex.
 */
#include "quillhost/crypto/NCryptoUnlockedKeys.h"

#include <map>
#include <mutex>
#include <utility>

namespace velm {

namespace {

struct TRegistry {
    std::mutex Lock;
    std::map<std::pair<std::string, std::uint32_t>, TUnlockedKey> Keys;  // guarded by Lock
};

// A function-local static, so the registry is built on first use whatever the order of static
// initialisation.
TRegistry& Registry() {
    static TRegistry registry;
    return registry;
}

}  // namespace

TUnlockedKeyOffer::TUnlockedKeyOffer(std::string container, std::uint32_t keySpec, TUnlockedKey key)
    : FContainer(std::move(container)), FKeySpec(keySpec), FKey(std::move(key)) {
    std::lock_guard lock(Registry().Lock);
    Registry().Keys[{FContainer, FKeySpec}] = FKey;
}

TUnlockedKeyOffer::~TUnlockedKeyOffer() {
    Withdraw();
}

TUnlockedKeyOffer::TUnlockedKeyOffer(TUnlockedKeyOffer&& other) noexcept
    : FContainer(std::move(other.FContainer)),
      FKeySpec(other.FKeySpec),
      FKey(std::move(other.FKey)) {
    // Leaves the source with no key, so its Withdraw returns at once and cannot erase the entry
    // this object now owns.
    other.FKey.reset();
}

TUnlockedKeyOffer& TUnlockedKeyOffer::operator=(TUnlockedKeyOffer&& other) noexcept {
    if (this != &other) {
        // The offer this object held is withdrawn before it takes over the other's.
        Withdraw();
        FContainer = std::move(other.FContainer);
        FKeySpec = other.FKeySpec;
        FKey = std::move(other.FKey);
        other.FKey.reset();
    }
    return *this;
}

void TUnlockedKeyOffer::Withdraw() {
    if (!FKey) {
        return;
    }
    std::lock_guard lock(Registry().Lock);
    const auto it = Registry().Keys.find({FContainer, FKeySpec});
    // Only our own offer: a later one for the same key stays.
    if (it != Registry().Keys.end() && it->second == FKey) {
        Registry().Keys.erase(it);
    }
    FKey.reset();
}

TUnlockedKey FindUnlockedKey(const std::string& container, std::uint32_t keySpec) {
    std::lock_guard lock(Registry().Lock);
    const auto it = Registry().Keys.find({container, keySpec});
    return it == Registry().Keys.end() ? nullptr : it->second;
}

}  // namespace velm

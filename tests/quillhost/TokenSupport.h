// Tokens of the GOST token stand-in (testing/p11token) for tests: a slot folder with its identity
// and PIN, presence switched by a file, and key pairs with their certificates put on it the way a
// token maker's personalisation does (the stand-in's object files).
#pragma once

#include <string>
#include <vector>

#include "quillhost/wcrypto/WCryptoUtils.h"

namespace velm::test {

// The stand-in's path (built beside the tests).
std::string TokenModulePath();

class TTestToken {
  public:
    // A token in slot `slot` of the stand-in folder `root` (VELM_P11TOKEN_DIR), inserted.
    TTestToken(const std::string& root, int slot, const std::string& label,
               const std::string& serial, const std::string& pin);
    const std::string& Dir() const { return FDir; }
    void Insert() const;
    // From now on the token writes objects only after the user's login.
    void WriteOnlyAfterLogin() const;
    void Remove() const;
    // Wrong PINs so far (the stand-in's counter); 10 lock the PIN.
    int PinFails() const;
    // Puts the key pair of a PEM private key file and its certificate (DER) on the token under
    // CKA_ID `id`; with an empty `certificate` only the key pair.
    void AddKeyPair(const std::string& keyFile, const TBytes& certificate, const TBytes& id) const;

  private:
    void AddObject(const std::vector<std::pair<unsigned long, TBytes>>& attributes) const;
    std::string FDir;
};

// providers.conf text for a token provider over the stand-in (or p11-kit when `module` is empty).
std::string TokenProviderConfig(const std::string& name, const std::string& module, int type = 75);

}  // namespace velm::test

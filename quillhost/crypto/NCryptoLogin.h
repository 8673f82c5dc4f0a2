// The certificates of the current user's personal store "MY" as descriptions, then those of the
// hardware tokens present now (Pkcs11Tokens.h) that the store does not hold.
// Each call opens the store anew; thread-safe.
#pragma once

#include <memory>

#include "quillhost/crypto/NCryptoCert.h"

namespace velm {

class TCryptoLogin {
  public:
    // One entry per certificate of the store, in the store's order. Fails with EOSError when
    // the store cannot be opened.
    std::shared_ptr<TCertificateInfoList> GetCertificates();
};

std::shared_ptr<TCertificateInfoList> LoadSystemCertificates();

}  // namespace velm

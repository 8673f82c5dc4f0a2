// Key pairs with certificate requests: a new GOST key pair in a new key container of an
// installed GOST CSP and the signed PKCS#10 request for it, for a new certificate or to renew one.
//
// Every request makes a new key container named "VELM-" + a random GUID, which stays in the key
// store, its key encrypted under `password` when one is given; a failure after the container was
// made removes it again, so that no container without a request is left behind. Failures of the key
// store are EOSError with the CryptoAPI code; no installed CSP is an `Exception` with "Необходимый
// криптопровайдер не установлен".
//
// `ICertRequestProc` objects have no state; one is made per command. Thread-safe in the sense
// that separate objects may run on separate threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillhost/crypto/NameValueList.h"
#include "quillhost/wcrypto/Secret.h"
#include "quillhost/wcrypto/WCryptoUtils.h"

namespace velm {

struct TCertRequestResult {
    std::string Id;  // left empty by this implementation
    TBytes Data;     // DER of the signed PKCS#10 request
    std::string KeyContainerName;
};

class ICertRequestProc {
  public:
    virtual ~ICertRequestProc() = default;
    // A request for a subject made of `certAttrs` (NAME=VALUE items) with the extended key
    // usages of `enhancedKeyUsage` (OIDs separated by ";" or ","). Returns true on success;
    // fails with an exception otherwise.
    virtual bool GenerateRequest(const TNameValueList& certAttrs,
                                 const std::string& enhancedKeyUsage, bool exportable,
                                 TCertRequestResult& result, const TSecret* password = nullptr) = 0;
    // A request renewing the certificate `certDer` (DER only): same subject, same key usages.
    virtual bool RegenerateRequest(const TBytes& certDer, bool exportable,
                                   TCertRequestResult& result,
                                   const TSecret* password = nullptr) = 0;
};

using ICertRequestProcPtr = std::shared_ptr<ICertRequestProc>;

ICertRequestProcPtr NewCertRequestProc();
// The providers, in the order looked for, whose first installed one makes the key pair of a new
// request (GenerateRequest) or of the renewal of `certDer` (RegenerateRequest: the provider of
// the issuer's signing tool).
std::vector<std::string> NewKeyProviderNames();
std::vector<std::string> RenewalKeyProviderNames(const TBytes& certDer);
// "VELM-" followed by a new GUID in upper-case registry form without braces.
std::string NewKeyContainerName();
// Removes a key container that a request of this program made (its name begins with "VELM-")
// from whichever installed GOST CSP holds it; false when none does or the name is not one of
// ours.
bool RemoveRequestKeyContainer(const std::string& container);

}  // namespace velm

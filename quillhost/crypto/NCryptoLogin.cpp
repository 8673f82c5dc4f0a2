#include "quillhost/crypto/NCryptoLogin.h"

#include <algorithm>

#include "quillhost/wcrypto/Pkcs11Tokens.h"

namespace velm {

std::shared_ptr<TCertificateInfoList> LoadSystemCertificates() {
    auto list = std::make_shared<TCertificateInfoList>();
    auto store = TWCertHStore::CreateSystem("MY");
    capi::PCCERT_CONTEXT context = nullptr;
    while (store->EnumCertificatesInStore(context)) {
        // The duplicate keeps the certificate valid after the store is closed.
        auto owned =
            std::make_unique<TWCertContext>(capi::CertDuplicateCertificateContext(context), true);
        list->push_back(std::make_shared<TCertificateInfo>(std::move(owned)));
    }
    // The certificates of the tokens present now that have their key pair on the token; read
    // without a PIN, as certificates are public objects.
    for (const auto& onToken : p11::ListCertificates()) {
        const TBytes der(onToken.Der.begin(), onToken.Der.end());
        const bool listed =
            std::any_of(list->begin(), list->end(),
                        [&](const ICertificateInfoPtr& c) { return c->Bytes() == der; });
        if (!listed) {
            list->push_back(CertificateInfoFromBytes(der));
        }
    }
    return list;
}

std::shared_ptr<TCertificateInfoList> TCryptoLogin::GetCertificates() {
    return LoadSystemCertificates();
}

}  // namespace velm

#include "quillhost/crypto/NCryptoLogin.h"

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
    return list;
}

std::shared_ptr<TCertificateInfoList> TCryptoLogin::GetCertificates() {
    return LoadSystemCertificates();
}

}  // namespace velm

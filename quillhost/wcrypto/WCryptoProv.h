// The provider handle `TWCryptoHProv` and the lookups of installed GOST providers.
//
// Failures of the services are EOSError with the CryptoAPI code; a missing provider in
// `CheckInstalledProvider` is an `Exception` with the user-facing text. One handle is used by
// one thread at a time; the lookups are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillhost/wcrypto/CApi.h"
#include "quillhost/wcrypto/Secret.h"
#include "quillhost/wcrypto/WCryptoUtils.h"

namespace velm {

class TWCryptoHProv {
  public:
    // Acquires the provider context; an empty container or provider name is passed as none.
    TWCryptoHProv(const std::string& containerName, const std::string& providerName,
                  capi::DWORD providerType, capi::DWORD flags);
    ~TWCryptoHProv();
    TWCryptoHProv(const TWCryptoHProv&) = delete;
    TWCryptoHProv& operator=(const TWCryptoHProv&) = delete;

    // The password of the container's key of `keySpec` (PP_KEYEXCHANGE_PIN or PP_SIGNATURE_PIN):
    // a key generated afterwards is encrypted with it, an encrypted one is opened with it.
    void SetKeyPassword(capi::DWORD keySpec, const TSecret& password);
    // Generates a key pair in the container; the key handle is released at once.
    void GenKey(capi::DWORD keySpec, capi::DWORD flags);
    // The encoded-structure bytes of CERT_PUBLIC_KEY_INFO (the structure comes first).
    TBytes ExportPublicKeyInfo(capi::DWORD keySpec, capi::DWORD encodingType);
    TBytes SignAndEncodeCertificate(capi::DWORD keySpec, capi::DWORD encodingType,
                                    capi::LPCSTR_STRUCT structType, const void* structure,
                                    const capi::CRYPT_ALGORITHM_IDENTIFIER& signatureAlgorithm);
    capi::HCRYPTPROV Handle() const { return FHandle; }

  private:
    capi::HCRYPTPROV FHandle = 0;
    bool FOwnHandle = true;
};

struct TEnumProvidersState {
    capi::DWORD Index = 0;
};

// One step of the enumeration; false at the end or on any failure.
bool EnumProviders(TEnumProvidersState& state, std::string& name, capi::DWORD& type);
// The first installed provider, in enumeration order, whose name equals one of `names` exactly.
bool FindInstalledProvider(const std::vector<std::string>& names, std::string& name,
                           capi::DWORD& type);
// As FindInstalledProvider; fails with "Необходимый криптопровайдер не установлен".
void CheckInstalledProvider(const std::vector<std::string>& names, std::string& name,
                            capi::DWORD& type);
bool IsCryptoProviderInstalled();

inline constexpr char kCryptoProName[] =
    "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
inline constexpr char kInfotecsName[] = "Infotecs Cryptographic Service Provider";
inline constexpr char kETokenName[] = "GOST R 34.10-2001 eToken CSP";
inline constexpr char kProviderNotInstalled[] = "Необходимый криптопровайдер не установлен";

}  // namespace velm

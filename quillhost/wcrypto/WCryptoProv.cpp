/*
 * Wraps a CryptoAPI provider context that opens a key container to set key PINs, generate keys,
 * export public key info and sign certificates. It also enumerates installed providers to find one
 * of several wanted names. Failures raise with the last CryptoAPI error; the acquire failure also
 * adds the provider, its flags and the container.
 */
#include "quillhost/wcrypto/WCryptoProv.h"

#include <cstdio>

#include "platform/Exception.h"

namespace velm {

using namespace capi;

TWCryptoHProv::TWCryptoHProv(const std::string& containerName, const std::string& providerName,
                             DWORD providerType, DWORD flags) {
    // Empty names are passed as null, so the provider's default container or default provider is
    // used.
    if (!CryptAcquireContext(&FHandle, containerName.empty() ? nullptr : containerName.c_str(),
                             providerName.empty() ? nullptr : providerName.c_str(), providerType,
                             flags)) {
        char hex[16];
        // Writes at least two hex digits; 16 bytes is room for any 32-bit value (8 digits) plus
        // the NUL.
        std::snprintf(hex, sizeof hex, "%02X", flags);
        std::string text = "\r\r";
        text += containerName.empty() ? "Невозможно получить контекст криптопровайдера"
                                      : "Невозможно получить контекст контейнера";
        text += "\rProvider: " + providerName + " ($" + hex + ")";
        if (!containerName.empty()) {
            text += "\rKey container name: " + containerName;
        }
        RaiseLastCryptoError(text);
    }
}

TWCryptoHProv::~TWCryptoHProv() {
    if (FOwnHandle && FHandle != 0) {
        CryptReleaseContext(FHandle, 0);
    }
}

// Works on a clone in secret memory, so the NUL needed by the length-less parameter is added
// without touching the caller's secret, and the clone is wiped on destruction. AT_KEYEXCHANGE
// selects the exchange PIN; any other spec sets the signature PIN.
void TWCryptoHProv::SetKeyPassword(DWORD keySpec, const TSecret& password) {
    TSecret text = password.Clone();
    text.Append(std::string_view("\0", 1));
    if (!CryptSetProvParam(FHandle,
                           keySpec == AT_KEYEXCHANGE ? PP_KEYEXCHANGE_PIN : PP_SIGNATURE_PIN,
                           reinterpret_cast<const BYTE*>(text.Data()), 0)) {
        RaiseLastCryptoError();
    }
}

void TWCryptoHProv::GenKey(DWORD keySpec, DWORD flags) {
    HCRYPTKEY key = 0;
    if (!CryptGenKey(FHandle, keySpec, flags, &key)) {
        RaiseLastCryptoError();
    }
    // Only the handle is released; the generated key stays with the provider context.
    CryptDestroyKey(key);
}

// The first call reports the size and the second fills the buffer with the CERT_PUBLIC_KEY_INFO
// and the data it points to.
TBytes TWCryptoHProv::ExportPublicKeyInfo(DWORD keySpec, DWORD encodingType) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(FHandle, keySpec, encodingType, nullptr, &size)) {
        RaiseLastCryptoError();
    }
    TBytes out(size);
    if (!CryptExportPublicKeyInfo(FHandle, keySpec, encodingType,
                                  reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(out.data()), &size)) {
        RaiseLastCryptoError();
    }
    return out;
}

TBytes TWCryptoHProv::SignAndEncodeCertificate(
    DWORD keySpec, DWORD encodingType, LPCSTR_STRUCT structType, const void* structure,
    const CRYPT_ALGORITHM_IDENTIFIER& signatureAlgorithm) {
    DWORD size = 0;
    if (!CryptSignAndEncodeCertificate(FHandle, keySpec, encodingType, structType, structure,
                                       &signatureAlgorithm, nullptr, nullptr, &size)) {
        RaiseLastCryptoError();
    }
    TBytes out(size);
    if (!CryptSignAndEncodeCertificate(FHandle, keySpec, encodingType, structType, structure,
                                       &signatureAlgorithm, nullptr, out.data(), &size)) {
        RaiseLastCryptoError();
    }
    // The second call may write fewer bytes than first reported, so the result is cut to the final
    // size.
    out.resize(size);
    return out;
}

bool EnumProviders(TEnumProvidersState& state, std::string& name, DWORD& type) {
    DWORD size = 0;
    // Any failure, including running past the last provider, ends the enumeration. state.Index
    // advances only after a name was read.
    if (!CryptEnumProviders(state.Index, nullptr, 0, &type, nullptr, &size) || size == 0) {
        return false;
    }
    std::string buffer(size, '\0');
    if (!CryptEnumProviders(state.Index, nullptr, 0, &type, buffer.data(), &size)) {
        return false;
    }
    // Drops the terminating NUL; assigning through c_str also cuts at any earlier NUL.
    buffer.resize(size > 0 ? size - 1 : 0);
    name = buffer.c_str();
    ++state.Index;
    return true;
}

// Installed providers are the outer loop, so their enumeration order decides, not the order of
// names. If the second installed provider matches the last wanted name, it wins over a later match
// of the first name.
bool FindInstalledProvider(const std::vector<std::string>& names, std::string& name, DWORD& type) {
    TEnumProvidersState state;
    std::string candidate;
    DWORD candidateType = 0;
    while (EnumProviders(state, candidate, candidateType)) {
        for (const auto& wanted : names) {
            if (candidate == wanted) {
                name = candidate;
                type = candidateType;
                return true;
            }
        }
    }
    // On failure the outputs are reset rather than left holding the last provider enumerated.
    name.clear();
    type = 0;
    return false;
}

void CheckInstalledProvider(const std::vector<std::string>& names, std::string& name, DWORD& type) {
    if (!FindInstalledProvider(names, name, type)) {
        throw Exception(kProviderNotInstalled);
    }
}

bool IsCryptoProviderInstalled() {
    std::string name;
    DWORD type = 0;
    return FindInstalledProvider({kCryptoProName, kInfotecsName, kETokenName}, name, type);
}

}  // namespace velm

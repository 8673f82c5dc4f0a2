// Direct access to the keys of the software GOST key store, for the code that signs with OpenSSL
// in the same process (the crypto adapter library) and for putting key pairs made elsewhere
// (for example by the openssl command line) into a container (certstore import-key). Everything
// else reaches the store through the provider calls of CApi.h.
//
// Failures are EOSError carrying the CryptoAPI code: NTE_BAD_KEYSET (no such container, or a
// damaged key file), NTE_NO_KEY (the container has no key of that specification), NTE_EXISTS
// (the container already has a key of that specification), NTE_BAD_DATA (bytes that are no
// unencrypted private key), NTE_BAD_ALGID (a key that is not GOST R 34.10-2001 or 2012),
// NTE_PROV_DLL_NOT_FOUND (the GOST engine cannot be loaded), NTE_PERM (files cannot be written).
// Key bytes never appear in a message. Thread-safe.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velm::softkey {

// The GOST engine loaded from `path` (empty: the build's default), kept for the life of the
// process. The engine refuses to be bound twice in one process, so an engine with the id "gost"
// that another module of the process (the program or a library it loaded) bound first is
// shared instead.
ENGINE* GostEngine(const std::string& path = {});
// The engine path configured for a provider name in providers.conf; empty for the default.
std::string EnginePathOf(const std::string& providerName);
// The key of `keySpec` in a container. The caller frees it (EVP_PKEY_free).
EVP_PKEY* LoadPrivateKey(const std::string& container, std::uint32_t keySpec,
                         const std::string& enginePath = {});
// Puts a private key (PKCS#8 or traditional form, PEM or DER, unencrypted) into a container as
// the key of `keySpec`, creating the container when missing. The key file is written with mode
// 0600 in the same format as generated keys; nothing is left behind on failure.
void ImportPrivateKey(const std::string& container, std::uint32_t keySpec,
                      std::string_view keyBytes, bool exportable,
                      const std::string& enginePath = {});

}  // namespace velm::softkey

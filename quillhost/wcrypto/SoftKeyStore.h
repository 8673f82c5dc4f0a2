// Direct access to the keys of the software GOST key store, for the code that signs with OpenSSL
// in the same process (the crypto adapter library) and for putting key pairs made elsewhere
// (for example by the openssl command line) into a container (certstore import-key). Everything
// else reaches the store through the provider calls of CApi.h.
//
// A key is kept encrypted under the container's password (PKCS#8 EncryptedPrivateKeyInfo, see
// CApiProv.cpp for the parameters) or, in containers of earlier versions, unencrypted.
//
// Failures are EOSError carrying the CryptoAPI code: NTE_BAD_KEYSET (no such container, or a
// damaged key file), NTE_NO_KEY (the container has no key of that specification), NTE_EXISTS
// (the container already has a key of that specification), NTE_BAD_DATA (bytes that are no
// unencrypted private key), NTE_BAD_ALGID (a key that is not GOST R 34.10-2001 or 2012),
// NTE_PROV_DLL_NOT_FOUND (the GOST engine cannot be loaded), NTE_PERM (files cannot be written),
// SCARD_W_CARD_NOT_AUTHENTICATED (an encrypted key and no password), SCARD_W_WRONG_CHV (a wrong
// password). Key bytes and passwords never appear in a message. Thread-safe.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "quillhost/wcrypto/Secret.h"

namespace velm::softkey {

// PBKDF2 rounds of a container password: about 100 ms of CPU time on a current x86-64 core (see
// docs/bench-quillhost.md), the cost of every password check (a typed one, or one guessed by
// whoever holds the file).
inline constexpr int kPasswordIterations = 400000;

// The GOST engine loaded from `path` (empty: the build's default), kept for the life of the
// process. The engine refuses to be bound twice in one process, so an engine with the id "gost"
// that another module of the process (the program or a library it loaded) bound first is
// shared instead.
ENGINE* GostEngine(const std::string& path = {});
// The engine path configured for a provider name in providers.conf; empty for the default.
std::string EnginePathOf(const std::string& providerName);
// The private key of the specification in a container; `password` opens an encrypted key (and
// is ignored for an unencrypted one). The caller frees it (EVP_PKEY_free).
EVP_PKEY* LoadPrivateKey(const std::string& container, std::uint32_t keySpec,
                         const std::string& enginePath = {}, const TSecret* password = nullptr);
// True when the container holds an encrypted key of the specification; false for an
// unencrypted one and when there is none.
bool IsKeyEncrypted(const std::string& container, std::uint32_t keySpec);
// A private key as PKCS#8 PrivateKeyInfo DER in secret memory, and back (the caller frees the
// key): the unlocked form handed to the crypto adapter library, which needs no key derivation.
TSecret PrivateKeyDer(EVP_PKEY* pkey);
EVP_PKEY* PrivateKeyFromDer(const TSecret& der);
// Puts a private key (PKCS#8 or traditional form, PEM or DER, unencrypted) into a container as
// the key of `keySpec`, creating the container when missing. The key file is written with mode
// 0600 in the same format as generated keys, encrypted when a password is given; nothing is left
// behind on failure.
void ImportPrivateKey(const std::string& container, std::uint32_t keySpec,
                      std::string_view keyBytes, bool exportable,
                      const std::string& enginePath = {}, const TSecret* password = nullptr);
// Encrypts every key of the container with `newPassword` (not empty): unencrypted keys are
// protected, encrypted ones (opened with `oldPassword`) get the new password. Every key is read
// first, so a wrong old password changes nothing; each key file is then replaced atomically.
void SetContainerPassword(const std::string& container, const TSecret* oldPassword,
                          const TSecret& newPassword, const std::string& enginePath = {});

}  // namespace velm::softkey

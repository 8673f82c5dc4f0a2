// Where the current user's certificate stores and key containers live, and the file operations
// of the store tool. A store is a folder of DER files named by the certificate's SHA-1
// thumbprint ("<THUMBPRINT>.cer"); a certificate linked to its key container has a second file
// "<THUMBPRINT>.key" with the container's name, provider, provider type and key specification.
// Enumeration is by thumbprint, so it is the same on every run.
//
//   <UserDataFolder>/velm/SystemCertificates/<STORE>/   mode 0700
//   <UserDataFolder>/velm/KeyContainers/<container>/      mode 0700, key files 0600
//
// Files are replaced by writing a temporary file in the same folder and renaming it. Failures
// are EOSError. Thread-safe apart from concurrent changes of one store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

struct TCertKeyLink {
    std::string Container;
    std::string Provider;
    std::uint32_t ProviderType = 0;
    std::uint32_t KeySpec = 0;
};

struct TStoredCertificate {
    std::string Thumbprint;  // upper-case hexadecimal SHA-1 of the DER
    std::vector<std::uint8_t> Der;
    std::optional<TCertKeyLink> Link;
};

// The folder of a store; the store name must be letters, digits or "_" (EOSError 87 otherwise).
std::string CertStoreFolder(std::string_view storeName);
// The folder under which every key container of the user has its own folder.
std::string KeyContainersFolder();
// The folder name of a container: the name itself when it is made of letters, digits and
// "-_.{}" and does not begin with "."; otherwise every other byte is written as "%XX".
std::string ContainerFolderName(std::string_view container);

// The names of the user's key containers, sorted.
std::vector<std::string> ListKeyContainers();

// True when the linked container holds the key of the certificate (DER).
bool LinkHoldsKey(const TCertKeyLink& link, const std::vector<std::uint8_t>& der);
// The first container of the user (exchange key first, then signature key) that holds the key
// of the certificate; the provider is left empty.
std::optional<TCertKeyLink> FindKeyContainerFor(const std::vector<std::uint8_t>& der);

// The certificates of a store in thumbprint order; unreadable or foreign files are skipped.
// A missing store folder gives an empty list.
std::vector<TStoredCertificate> ReadCertStore(std::string_view storeName);
// Adds a certificate (DER, checked to be one) and returns its thumbprint. Creates the folder.
std::string AddToCertStore(std::string_view storeName, const std::vector<std::uint8_t>& der);
// Removes the certificate with this thumbprint (any letter case) and its key link; false when
// the store has no such certificate.
bool RemoveFromCertStore(std::string_view storeName, std::string_view thumbprint);
// Links (or, with no value, unlinks) a stored certificate to a key container.
void SetCertKeyLink(std::string_view storeName, std::string_view thumbprint,
                    const std::optional<TCertKeyLink>& link);

// Writes a file through a temporary file in the same folder and a rename, with the given mode.
void WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode);

}  // namespace velm

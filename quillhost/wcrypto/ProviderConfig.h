// The installed cryptographic providers. Nothing is installed by default: a configuration file
// names each provider, its type and the backend that serves it, in the order the enumeration
// gives them:
//
//   [GOST R 34.10-2001 Software Key Store]
//   Type=75
//   Backend=softgost
//   Engine=/usr/lib/x86_64-linux-gnu/engines-3/gost.so   ; optional, this is the default
//
// The per-user file ($XDG_CONFIG_HOME/velm/quillhost/providers.conf) comes first; the
// system-wide file (<sysconfdir>/velm/quillhost/providers.conf) adds the providers the user's
// file does not name. Lines starting with ";" or "#" are comments. Section names are compared
// exactly. The backends are "softgost", the software GOST key store, and "pkcs11", keys on
// hardware tokens (Pkcs11Tokens.h; `Module=<path>` names the PKCS#11 library).
//
// The files are read anew on every call, so tests and the store tool see changes at once.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velm {

struct TProviderEntry {
    std::string Name;
    std::uint32_t Type = 0;
    std::string Backend;
    std::string Engine;  // path of the GOST engine; empty for the built-in default
    std::string Module;  // backend "pkcs11": path of the PKCS#11 library; empty for p11-kit's
};

// Per-user file first, then the system-wide one.
std::vector<std::string> ProviderConfigFiles();
// The merged list from these files (missing files are skipped).
std::vector<TProviderEntry> ReadProviderConfig(const std::vector<std::string>& files);
// The path of the GOST engine the build found.
std::string DefaultGostEnginePath();

}  // namespace velm

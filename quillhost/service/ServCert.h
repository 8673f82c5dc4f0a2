// The per-user TLS pair of the signing service's HTTPS port.
//
// No private key ships with the program. When no certificate and key lie beside the program, the
// service uses a pair made for this user at first start: a small local certificate authority
// ("Velm quillhost local CA", ECDSA P-256, ten years, CA:TRUE with path length 0, its names
// constrained to localhost, 127.0.0.1 and ::1) and a server certificate it signs for
// DNS:localhost, IP:127.0.0.1 and IP:::1 (serverAuth, at most 397 days). The user makes browsers
// trust the authority once (the `quillhost-trust` tool); the server certificate is renewed at
// start when it expires within 30 days or no longer belongs to the authority, so the trust stays.
//
// Files, in `ServerCertFolder()` (mode 0700): ca.pem, ca-key.pem, server.pem, server-key.pem;
// keys mode 0600, every file replaced atomically. Keys never leave these files: nothing here logs
// or returns key material.
//
// Thread-safe; processes that ensure the pair at the same time take turns through a named lock.
// Failures are EOSError (files, folders, the lock) or std::runtime_error (OpenSSL).
#pragma once

#include <ctime>
#include <string>

namespace velm {

struct TServerCertPaths {
    std::string CertFile, KeyFile, CaFile;
};

// $XDG_DATA_HOME/velm/quillhost/tls (default ~/.local/share/...).
std::string ServerCertFolder();

// Makes or renews the pair in `ServerCertFolder()` as needed and returns its files.
TServerCertPaths EnsureServerCertificate();
// The same in another folder and at another time (tests of renewal).
TServerCertPaths EnsureServerCertificate(const std::string& folder, std::time_t now);

// The authority's name in certificate stores.
inline constexpr char kLocalCaName[] = "Velm quillhost local CA";
// Lifetimes and the renewal margin, in days.
inline constexpr int kLocalCaDays = 3650;
inline constexpr int kServerCertDays = 397;
inline constexpr int kRenewBeforeDays = 30;

}  // namespace velm

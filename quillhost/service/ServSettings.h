// The few settings of the service. The program itself needs none (it listens on 50003 and 50004
// and takes its TLS files from its own folder); these exist for tests, for a second service on
// other ports and for administrators.
//
// Read from the per-user file $XDG_CONFIG_HOME/velm/quillhost/quillhost.conf ("Name=Value"
// lines, "#" comments, names without regard to case), then from environment variables, which
// win:
//
//   HttpPort       VELM_QUILLHOST_HTTP_PORT      plain HTTP port, default 50003; 0 = any free port
//   HttpsPort      VELM_QUILLHOST_HTTPS_PORT     TLS port, default 50004; 0 = any free port
//   PortsFile      VELM_QUILLHOST_PORTS_FILE     where the bound ports are written
//                                                (default <runtime folder>/quillhost.ports)
//   CertFile       VELM_QUILLHOST_CERT_FILE      TLS certificate (PEM), default srvcert.pem
//   KeyFile        VELM_QUILLHOST_KEY_FILE       TLS private key (PEM), default srvkey.pem
//                                                (both beside the program)
//   IdleReleaseMs  VELM_QUILLHOST_IDLE_RELEASE_MS  idle time before the signing object is released,
//                                                default 60000
//   MaxBodyBytes   VELM_QUILLHOST_MAX_BODY_BYTES  largest request body, default 33554432 (32 MiB)
//   MaxBodyBytesInFlight  VELM_QUILLHOST_MAX_BODY_BYTES_IN_FLIGHT  all bodies being received or
//                                                served at once, default 134217728 (128 MiB)
//   PasswordFile   VELM_QUILLHOST_PASSWORD_FILE  the container passwords for unattended use
//                                                (see ServSecretFile.h); default none
//
// Values that are not numbers in range fall back to the default. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace velm {

struct TQuillhostSettings {
    int HttpPort = 50003;
    int HttpsPort = 50004;
    std::string PortsFile;
    std::string CertFile;
    std::string KeyFile;
    std::chrono::milliseconds IdleRelease{60000};
    std::size_t MaxBodyBytes = 32u << 20;
    std::size_t MaxBodyBytesInFlight = 128u << 20;
    // Empty: none; the headless program then refuses what needs an answer.
    std::string PasswordFile;
    // Per-connection socket timeouts.
    std::chrono::seconds ReadTimeout{10};
    std::chrono::seconds WriteTimeout{10};
    // Connections served at once; further ones wait in the listen queue.
    std::size_t MaxConnections = 256;
};

std::string QuillhostConfigFile();
TQuillhostSettings LoadQuillhostSettings();

}  // namespace velm

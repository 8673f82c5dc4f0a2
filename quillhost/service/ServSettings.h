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
//                                                (both in /etc/velm/quillhost when both are
//                                                there, else both beside the program)
//   IdleReleaseMs  VELM_QUILLHOST_IDLE_RELEASE_MS  idle time before the signing object is released,
//                                                default 60000
//   MaxBodyBytes   VELM_QUILLHOST_MAX_BODY_BYTES  largest request body, default 33554432 (32 MiB)
//   MaxBodyBytesInFlight  VELM_QUILLHOST_MAX_BODY_BYTES_IN_FLIGHT  all bodies being received or
//                                                served at once, default 134217728 (128 MiB)
//   PasswordFile   VELM_QUILLHOST_PASSWORD_FILE  the container passwords for unattended use
//                                                (see ServSecretFile.h); default none
//   MaxConnections VELM_QUILLHOST_MAX_CONNECTIONS  connections open at once, default 256
//   HeadTimeoutMs  VELM_QUILLHOST_HEAD_TIMEOUT_MS  time for a whole request head, default 10000
//   BodyTimeoutMs  VELM_QUILLHOST_BODY_TIMEOUT_MS  time for a whole request body, default 30000
//   AllowRoot      VELM_QUILLHOST_ALLOW_ROOT      1 serves root's programs too, default 0
//   KeyRequestsPerMinute  VELM_QUILLHOST_KEY_REQUESTS_PER_MINUTE  GenerateKeys and
//                                                ReGenerateKeys of one origin per minute,
//                                                default 5
//   LogMaxBytes    VELM_QUILLHOST_LOG_MAX_BYTES   size of a day's log after which lines are
//                                                dropped, default 67108864 (64 MiB)
//   MaxPendingQuestions  VELM_QUILLHOST_MAX_PENDING_QUESTIONS  requests of new web sites
//                                                waiting for the user's answer, default 4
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
    // Connections open at once (see ServHttp.h for what happens beyond).
    std::size_t MaxConnections = 256;
    std::chrono::milliseconds HeadTimeout{10000};
    std::chrono::milliseconds BodyTimeout{30000};
    bool AllowRoot = false;
    std::size_t KeyRequestsPerMinute = 5;
    std::size_t LogMaxBytes = 64u << 20;
    std::size_t MaxPendingQuestions = 4;
};

std::string QuillhostConfigFile();
// The administrator's folder: /etc/velm/quillhost (the system configuration folder of the build).
std::string QuillhostSystemConfigFolder();
TQuillhostSettings LoadQuillhostSettings();
// With another administrator's folder, for tests.
TQuillhostSettings LoadQuillhostSettings(const std::string& systemFolder);

}  // namespace velm

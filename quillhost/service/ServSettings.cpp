#include "quillhost/service/ServSettings.h"

#include <charconv>
#include <map>
#include <optional>
#include <sstream>

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/TextCase.h"

#ifndef VELM_SYSCONF_DIR
#define VELM_SYSCONF_DIR "/etc"
#endif

namespace velm {

namespace {

std::map<std::string, std::string> ReadConfigFile(const std::string& file) {
    std::map<std::string, std::string> values;
    if (!FileExists(file))
        return values;
    std::string text;
    try {
        text = ReadFileToString(file);
    } catch (...) {
        return values;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        std::string name = line.substr(0, eq);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        std::string value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        values.emplace(FoldCase(name), value);
    }
    return values;
}

std::optional<long long> Number(const std::string& text, long long min, long long max) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

}  // namespace

std::string QuillhostConfigFile() {
    return UserConfigFolder() + "/velm/quillhost/quillhost.conf";
}

std::string QuillhostSystemConfigFolder() {
    return std::string(VELM_SYSCONF_DIR) + "/velm/quillhost";
}

TQuillhostSettings LoadQuillhostSettings() {
    return LoadQuillhostSettings(QuillhostSystemConfigFolder());
}

TQuillhostSettings LoadQuillhostSettings(const std::string& systemFolder) {
    TQuillhostSettings s;
    const auto file = ReadConfigFile(QuillhostConfigFile());
    const auto value = [&](const char* name, const char* env) -> std::optional<std::string> {
        if (auto v = GetEnvironmentValue(env); v && !v->empty())
            return v;
        if (auto it = file.find(FoldCase(name)); it != file.end() && !it->second.empty())
            return it->second;
        return std::nullopt;
    };
    if (auto v = value("HttpPort", "VELM_QUILLHOST_HTTP_PORT"))
        if (auto n = Number(*v, 0, 65535))
            s.HttpPort = static_cast<int>(*n);
    if (auto v = value("HttpsPort", "VELM_QUILLHOST_HTTPS_PORT"))
        if (auto n = Number(*v, 0, 65535))
            s.HttpsPort = static_cast<int>(*n);
    if (auto v = value("IdleReleaseMs", "VELM_QUILLHOST_IDLE_RELEASE_MS"))
        if (auto n = Number(*v, 1, 24LL * 3600 * 1000))
            s.IdleRelease = std::chrono::milliseconds(*n);
    if (auto v = value("MaxBodyBytes", "VELM_QUILLHOST_MAX_BODY_BYTES"))
        if (auto n = Number(*v, 1, 1LL << 30))
            s.MaxBodyBytes = static_cast<std::size_t>(*n);
    if (auto v = value("MaxBodyBytesInFlight", "VELM_QUILLHOST_MAX_BODY_BYTES_IN_FLIGHT"))
        if (auto n = Number(*v, 1, 1LL << 34))
            s.MaxBodyBytesInFlight = static_cast<std::size_t>(*n);
    if (auto v = value("MaxConnections", "VELM_QUILLHOST_MAX_CONNECTIONS"))
        if (auto n = Number(*v, 1, 100000))
            s.MaxConnections = static_cast<std::size_t>(*n);
    if (auto v = value("HeadTimeoutMs", "VELM_QUILLHOST_HEAD_TIMEOUT_MS"))
        if (auto n = Number(*v, 1, 600000))
            s.HeadTimeout = std::chrono::milliseconds(*n);
    if (auto v = value("BodyTimeoutMs", "VELM_QUILLHOST_BODY_TIMEOUT_MS"))
        if (auto n = Number(*v, 1, 3600000))
            s.BodyTimeout = std::chrono::milliseconds(*n);
    if (auto v = value("AllowRoot", "VELM_QUILLHOST_ALLOW_ROOT"))
        if (auto n = Number(*v, 0, 1))
            s.AllowRoot = *n == 1;
    if (auto v = value("KeyRequestsPerMinute", "VELM_QUILLHOST_KEY_REQUESTS_PER_MINUTE"))
        if (auto n = Number(*v, 1, 100000))
            s.KeyRequestsPerMinute = static_cast<std::size_t>(*n);
    if (auto v = value("LogMaxBytes", "VELM_QUILLHOST_LOG_MAX_BYTES"))
        if (auto n = Number(*v, 4096, 1LL << 40))
            s.LogMaxBytes = static_cast<std::size_t>(*n);
    if (auto v = value("MaxPendingQuestions", "VELM_QUILLHOST_MAX_PENDING_QUESTIONS"))
        if (auto n = Number(*v, 1, 1000))
            s.MaxPendingQuestions = static_cast<std::size_t>(*n);
    s.PortsFile = value("PortsFile", "VELM_QUILLHOST_PORTS_FILE").value_or("");
    s.PasswordFile = value("PasswordFile", "VELM_QUILLHOST_PASSWORD_FILE").value_or("");
    // An administrator's pair: in the system configuration folder (beside origins.conf), else
    // beside the program, where an unpacked copy keeps it.
    std::string folder = systemFolder + "/";
    if (!FileExists(folder + "srvcert.pem") || !FileExists(folder + "srvkey.pem")) {
        const std::string exe = OwnExecutablePath();
        folder = exe.substr(0, exe.rfind('/') + 1);
    }
    s.CertFile = value("CertFile", "VELM_QUILLHOST_CERT_FILE").value_or(folder + "srvcert.pem");
    s.KeyFile = value("KeyFile", "VELM_QUILLHOST_KEY_FILE").value_or(folder + "srvkey.pem");
    return s;
}

}  // namespace velm

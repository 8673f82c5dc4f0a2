/*
 * Builds the service settings from environment variables first, then the per-user quillhost.conf,
 * then built-in defaults, in that order of precedence. A number that is not fully numeric or falls
 * outside its allowed range is ignored and leaves the default in place.
 */
#include "quillhost/service/ServSettings.h"

#include <charconv>
#include <map>
#include <optional>
#include <sstream>

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/TextCase.h"

namespace velm {

namespace {

// Parses NAME=VALUE lines into a map keyed by the case-folded name; spaces are trimmed only at the
// end of the name and at the start of the value. A missing or unreadable file yields an empty map.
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
        // emplace keeps the first line for each name, so a later duplicate is ignored.
        values.emplace(FoldCase(name), value);
    }
    return values;
}

// The whole text must be a decimal number within [min, max]: " 80", "+80" and "80x" all yield
// nullopt.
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

TQuillhostSettings LoadQuillhostSettings() {
    TQuillhostSettings s;
    const auto file = ReadConfigFile(QuillhostConfigFile());
    // An empty environment value falls through to the file, and an empty file value counts as
    // unset.
    const auto value = [&](const char* name, const char* env) -> std::optional<std::string> {
        if (auto v = GetEnvironmentValue(env); v && !v->empty())
            return v;
        if (auto it = file.find(FoldCase(name)); it != file.end() && !it->second.empty())
            return it->second;
        return std::nullopt;
    };
    // A port of "70000" fails the range check and keeps the default, while 0 is accepted.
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
    s.PortsFile = value("PortsFile", "VELM_QUILLHOST_PORTS_FILE").value_or("");
    s.PasswordFile = value("PasswordFile", "VELM_QUILLHOST_PASSWORD_FILE").value_or("");
    const std::string exe = OwnExecutablePath();
    // When the path has no "/", rfind returns npos and npos + 1 wraps to 0, so folder is empty and
    // the default certificate and key names become relative.
    const std::string folder = exe.substr(0, exe.rfind('/') + 1);
    s.CertFile = value("CertFile", "VELM_QUILLHOST_CERT_FILE").value_or(folder + "srvcert.pem");
    s.KeyFile = value("KeyFile", "VELM_QUILLHOST_KEY_FILE").value_or(folder + "srvkey.pem");
    return s;
}

}  // namespace velm

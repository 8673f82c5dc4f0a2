/*
 * Decides whether a web origin may use the service. Decide first checks the origin's form with
 * IsWellFormedOrigin, then Lookup reads the system list and the per-user list anew, and only an
 * origin that neither list names reaches the ask callback. Waiting askers are counted under
 * FPendingLock, and questions are taken one at a time under FAskLock, with the lists read again
 * once that lock is held. Each answer is appended to the per-user list, so later lookups find it
 * without asking.
 */
#include "quillhost/service/ServOrigins.h"

#include <cctype>
#include <sstream>

#include "platform/FileSystem.h"
#include "platform/Folders.h"

#ifndef VELM_SYSCONF_DIR
#define VELM_SYSCONF_DIR "/etc"
#endif

namespace velm {

namespace {

// Only the first MiB of a list is parsed; anything beyond it is dropped before the text is split
// into lines.
constexpr std::size_t kMaxListBytes = 1 << 20;
constexpr std::size_t kMaxDnsName = 253;
constexpr std::size_t kMaxDnsLabel = 63;

// The verdict of one list for the origin; the last line naming it wins.
int FileVerdict(const std::string& file, const std::string& origin) {
    if (file.empty() || !FileExists(file))
        return 0;
    std::string text;
    try {
        text = ReadFileToString(file);
    } catch (...) {
        return 0;
    }
    if (text.size() > kMaxListBytes)
        text.resize(kMaxListBytes);
    std::istringstream lines(text);
    std::string line;
    int verdict = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string word, value, rest;
        if (!(words >> word) || word[0] == '#')
            continue;
        if (!(words >> value) || (words >> rest))
            continue;
        if (value != origin)
            continue;
        // A first word other than "allow" or "deny" leaves the earlier verdict standing.
        if (word == "allow")
            verdict = 1;
        if (word == "deny")
            verdict = -1;
    }
    return verdict;
}

}  // namespace

TOriginPolicy::TOriginPolicy(std::string systemFile, std::string userFile, TAsk ask,
                             std::size_t maxPending)
    : FSystemFile(std::move(systemFile)),
      FUserFile(std::move(userFile)),
      FAsk(std::move(ask)),
      FMaxPending(maxPending) {}

std::string TOriginPolicy::DefaultSystemFile() {
    return std::string(VELM_SYSCONF_DIR) + "/velm/quillhost/origins.conf";
}

std::string TOriginPolicy::DefaultUserFile() {
    return UserConfigFolder() + "/velm/quillhost/origins.conf";
}

// The system list is consulted first, so its verdict for an origin overrides whatever the per-user
// list says, the user's own stored answers included.
TOriginPolicy::TVerdict TOriginPolicy::Lookup(const std::string& origin) const {
    if (const int v = FileVerdict(FSystemFile, origin); v != 0)
        return v > 0 ? TVerdict::Allow : TVerdict::Deny;
    if (const int v = FileVerdict(FUserFile, origin); v != 0)
        return v > 0 ? TVerdict::Allow : TVerdict::Deny;
    return TVerdict::Unknown;
}

bool TOriginPolicy::IsListedAllowed(const std::string& origin) const {
    return IsWellFormedOrigin(origin) && Lookup(origin) == TVerdict::Allow;
}

std::size_t TOriginPolicy::Pending() {
    std::lock_guard lock(FPendingLock);
    return FPending;
}

TOriginDecision TOriginPolicy::Decide(const std::string& origin) {
    const auto verdict = [](TVerdict v) {
        return v == TVerdict::Allow ? TOriginDecision::Allowed : TOriginDecision::Refused;
    };
    if (!IsWellFormedOrigin(origin))
        return TOriginDecision::Malformed;
    if (const TVerdict v = Lookup(origin); v != TVerdict::Unknown)
        return verdict(v);
    // Without an ask callback, unknown origins are refused outright and nothing is written.
    if (!FAsk)
        return TOriginDecision::Refused;
    {
        std::lock_guard lock(FPendingLock);
        // Once FMaxPending requests (4 by default) are counted, the next unknown origin gets Busy
        // at once instead of queuing on FAskLock.
        if (FPending >= FMaxPending)
            return TOriginDecision::Busy;
        ++FPending;
    }
    // Decrements the counter on every exit after the increment, a throw from FAsk included, so the
    // count cannot stay raised and turn later origins away as Busy.
    struct TLeave {
        TOriginPolicy& Policy;
        ~TLeave() {
            std::lock_guard lock(Policy.FPendingLock);
            --Policy.FPending;
        }
    } leave{*this};
    std::lock_guard lock(FAskLock);
    // Another request may have asked about the same origin while this one waited.
    if (const TVerdict v = Lookup(origin); v != TVerdict::Unknown)
        return verdict(v);
    const bool allowed = FAsk(origin);
    if (!FUserFile.empty()) {
        try {
            // The folder part of the path is forced to a private directory before the append; a
            // path without "/" skips this step and is appended to as given.
            const std::size_t slash = FUserFile.rfind('/');
            if (slash != std::string::npos)
                ForcePrivateDirectory(FUserFile.substr(0, slash));
            AppendToFile(FUserFile, std::string(allowed ? "allow " : "deny ") + origin + "\n",
                         0600);
        } catch (...) {
            // The answer still holds for this request; it is asked again next time.
        }
    }
    return allowed ? TOriginDecision::Allowed : TOriginDecision::Refused;
}

bool IsWellFormedOrigin(const std::string& origin) {
    std::string_view rest(origin);
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        return false;
    }
    if (rest.empty())
        return false;
    std::size_t i = 0;
    // A bracketed host must hold 1 to 45 characters, all hex digits, ':' or '.', between the
    // brackets: a close at index 1 means an empty address, and a close above 46 means more than 45
    // characters.
    if (rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1 || close > 46)
            return false;
        for (std::size_t k = 1; k < close; ++k) {
            const char c = rest[k];
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return false;
        }
        i = close + 1;
    } else {
        std::size_t label = 0;
        while (i < rest.size() && rest[i] != ':') {
            const char c = rest[i];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
                return false;
            // label counts the bytes since the last '.'. For example, "a..b" is refused at the
            // second '.' because the byte before it is also '.', and a leading '.' is refused
            // through i == 0.
            label = c == '.' ? 0 : label + 1;
            if (label > kMaxDnsLabel || (c == '.' && (i == 0 || rest[i - 1] == '.')))
                return false;
            ++i;
        }
        if (i == 0 || i > kMaxDnsName)
            return false;
    }
    if (i == rest.size())
        return true;
    if (rest[i] != ':' || i + 1 == rest.size() || rest.size() - i - 1 > 5)
        return false;
    for (std::size_t k = i + 1; k < rest.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(rest[k])))
            return false;
    return true;
}

}  // namespace velm

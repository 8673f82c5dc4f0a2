// Which web sites may use the service. A page's requests carry its origin
// ("scheme://host[:port]"); the service answers them only for allowed origins.
//
// Two lists, one line per origin, "allow <origin>" or "deny <origin>" ("#" starts a comment):
//   system-wide  <sysconfdir>/velm/quillhost/origins.conf   written by administrators; wins
//   per-user     $XDG_CONFIG_HOME/velm/quillhost/origins.conf  the user's answers are kept here
// An origin in neither list is put to the user once through `ask`; the answer is appended to the
// per-user list either way (the file is made with mode 0600 in a 0700 folder). Origins are
// compared exactly, byte for byte as the browser sent them (browsers send them in lower case).
// "null", texts that are no http(s) origin and host names longer than DNS allows (253 bytes, 63
// per label) are refused without asking and never stored.
//
// Threads: `Decide` may be called from any thread; questions are asked one at a time, so
// concurrent requests of a new origin lead to one question. At most `maxPending` requests wait
// for a question at once; further unknown origins are refused without asking (Busy) until the
// queue drains. The files are read on every call, so edits take effect at once.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace velm {

enum class TOriginDecision { Allowed, Refused, Malformed, Busy };

class TOriginPolicy {
  public:
    using TAsk = std::function<bool(const std::string& origin)>;
    static constexpr std::size_t kDefaultMaxPending = 4;
    // Empty file names leave that list out.
    TOriginPolicy(std::string systemFile, std::string userFile, TAsk ask,
                  std::size_t maxPending = kDefaultMaxPending);
    // The default lists of the current user.
    static std::string DefaultSystemFile();
    static std::string DefaultUserFile();

    // Decides, asking when the origin is unknown.
    TOriginDecision Decide(const std::string& origin);
    bool IsAllowed(const std::string& origin) { return Decide(origin) == TOriginDecision::Allowed; }
    // Requests waiting for a question (the one on screen included).
    std::size_t Pending();
    // Decides from the lists alone (false for unknown origins).
    bool IsListedAllowed(const std::string& origin) const;

  private:
    enum class TVerdict { Unknown, Allow, Deny };
    TVerdict Lookup(const std::string& origin) const;

    const std::string FSystemFile;
    const std::string FUserFile;
    const TAsk FAsk;
    const std::size_t FMaxPending;
    std::mutex FAskLock;  // one question at a time; guards appending to the per-user list
    std::mutex FPendingLock;
    std::size_t FPending = 0;  // guarded by FPendingLock: requests waiting for a question
};

// True for "http://host[:port]" or "https://host[:port]" with a host of letters, digits, ".", "-"
// (at most 253 bytes, labels of 1 to 63) or a bracketed IPv6 address, and a decimal port.
bool IsWellFormedOrigin(const std::string& origin);

}  // namespace velm

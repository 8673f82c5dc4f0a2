// Which web sites may use the service. A page's requests carry its origin
// ("scheme://host[:port]"); the service answers them only for allowed origins.
//
// Two lists, one line per origin, "allow <origin>" or "deny <origin>" ("#" starts a comment):
//   system-wide  <sysconfdir>/velm/quillhost/origins.conf   written by administrators; wins
//   per-user     $XDG_CONFIG_HOME/velm/quillhost/origins.conf  the user's answers are kept here
// An origin in neither list is put to the user once through `ask`; the answer is appended to the
// per-user list either way. Origins are compared exactly (browsers send them in lower case).
// "null" and texts that are no http(s) origin are refused without asking and never stored.
//
// Threads: `IsAllowed` may be called from any thread; questions are asked one at a time, so
// concurrent requests of a new origin lead to one question. The files are read on every call, so
// edits take effect at once.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace velm {

class TOriginPolicy {
  public:
    using TAsk = std::function<bool(const std::string& origin)>;
    // Empty file names leave that list out.
    TOriginPolicy(std::string systemFile, std::string userFile, TAsk ask);
    // The default lists of the current user.
    static std::string DefaultSystemFile();
    static std::string DefaultUserFile();

    // Decides, asking when the origin is unknown.
    bool IsAllowed(const std::string& origin);
    // Decides from the lists alone (false for unknown origins).
    bool IsListedAllowed(const std::string& origin) const;

  private:
    enum class TVerdict { Unknown, Allow, Deny };
    TVerdict Lookup(const std::string& origin) const;

    const std::string FSystemFile;
    const std::string FUserFile;
    const TAsk FAsk;
    std::mutex FAskLock;  // one question at a time; guards appending to the per-user list
};

// True for "http://host[:port]" or "https://host[:port]" with a host of letters, digits, ".", "-"
// or a bracketed IPv6 address, and a decimal port.
bool IsWellFormedOrigin(const std::string& origin);

}  // namespace velm

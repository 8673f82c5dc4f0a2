#include "platform/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/Environment.h"
#include "platform/Exception.h"

namespace velm {

namespace {

std::string NonEmptyEnv(const char* name) {
    auto value = GetEnvironmentValue(name);
    return value ? *value : std::string();
}

std::string StripTrailingDelims(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string HomeFolder() {
    std::string home = NonEmptyEnv("HOME");
    if (home.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
            home = pw->pw_dir;
        }
    }
    if (home.empty()) {
        throw EOSError(oserr::kPathNotFound, " (HOME)");
    }
    return StripTrailingDelims(home);
}

std::string XdgFolder(const char* variable, const char* fallbackUnderHome) {
    std::string value = NonEmptyEnv(variable);
    // The XDG rules ignore relative paths.
    if (!value.empty() && value.front() == '/') {
        return StripTrailingDelims(value);
    }
    return HomeFolder() + fallbackUnderHome;
}

// An existing folder of ours (its mode may let others in: ~/.cache usually does).
bool DirectoryOfOurs(const std::string& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

}  // namespace

std::string UserDataFolder() {
    return XdgFolder("XDG_DATA_HOME", "/.local/share");
}

std::string UserConfigFolder() {
    return XdgFolder("XDG_CONFIG_HOME", "/.config");
}

namespace {

// A folder of ours that nobody else may enter: created with mode 0700 when missing (its parent
// must exist), accepted only when it is a real folder owned by us and closed to others.
bool PrivateFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

}  // namespace

std::string UserRuntimeFolder() {
    std::string base = NonEmptyEnv("XDG_RUNTIME_DIR");
    if (!base.empty() && base.front() == '/') {
        // A runtime folder named but not made yet is made as a login session makes it.
        base = StripTrailingDelims(base);
        if ((PrivateFolder(base) || DirectoryOfOurs(base)) && PrivateFolder(base + "/velm")) {
            return base + "/velm";
        }
    }
    // A folder in a shared place must be ours and closed to others, or another user could hold
    // our locks. One made there by somebody else only makes us use a folder in our own home,
    // the same one for every process of ours, so the locks still meet.
    const std::string shared = "/tmp/velm-" + std::to_string(::getuid());
    if (PrivateFolder(shared)) {
        return shared;
    }
    const std::string cache = XdgFolder("XDG_CACHE_HOME", "/.cache");
    const std::string own = cache + "/velm-run";
    if ((PrivateFolder(cache) || DirectoryOfOurs(cache)) && PrivateFolder(own)) {
        return own;
    }
    throw EOSError(oserr::kAccessDenied, "\r\n" + shared + "\r\n" + own);
}

std::string TempFolder() {
    std::string value = NonEmptyEnv("TMPDIR");
    return value.empty() ? std::string("/tmp") : StripTrailingDelims(value);
}

std::string UserProfileFolder() {
    std::string value = NonEmptyEnv("USERPROFILE");
    return value.empty() ? HomeFolder() : StripTrailingDelims(value);
}

std::string OwnExecutablePath() {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length < 0) {
        RaiseLastOSError();
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace velm

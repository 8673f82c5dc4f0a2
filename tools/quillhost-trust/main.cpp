// quillhost-trust: makes browsers of this user trust the signing service's local certificate
// authority, or stops them trusting it. The usage text below is the manual.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "quillhost/service/ServCert.h"
#include "tools/common/ToolSwitches.h"

namespace velm {
namespace {

// This is both the "--help" text and the tool's manual.
constexpr char kUsage[] =
    R"(usage: quillhost-trust [--nssdb DIR]... [--remove] | --help | --version

NAME
    quillhost-trust - trust the local certificate authority of quillhost's HTTPS port

SYNOPSIS
    quillhost-trust [--nssdb DIR]...
    quillhost-trust --remove [--nssdb DIR]...
    quillhost-trust --help | --version

DESCRIPTION
    quillhost answers on https://127.0.0.1:50004 with a server certificate signed by a
    certificate authority made for this user at its first start (in
    $XDG_DATA_HOME/velm/quillhost/tls, default ~/.local/share/velm/quillhost/tls). The
    authority may only vouch for localhost, 127.0.0.1 and ::1.

    Without --remove the authority is made if it does not exist yet and added, under the
    name "Velm quillhost local CA" and trusted for web sites only ("C,,"), to each NSS
    certificate database, replacing an older authority of that name. A database that does
    not exist yet is created (empty password). The databases are the ones given with
    --nssdb; without it, Chromium's (~/.pki/nssdb) and that of every Firefox profile listed
    in ~/.mozilla/firefox/profiles.ini whose folder exists (close Firefox first).

    With --remove the authority is taken out of each database again; nothing is made.

    Restart the browser afterwards. Before the package is removed, run
    quillhost-trust --remove as each user who trusted the authority.

OPTIONS
    --nssdb DIR
        An NSS certificate database folder, instead of the browsers' own; may be repeated.
        Firefox keeps one per profile: its profile folder (about:profiles shows it).
    --remove
        Stop trusting the authority.
    --help
        Show this text.
    --version
        Show the version of quillhost-trust.

EXIT STATUS
    0 done, 1 a failure (its message on standard error), 2 a usage error.

REQUIRES
    certutil (Debian package libnss3-tools).
)";

// A time limit applied to each certutil run on its own.
constexpr auto kCertutilTimeout = std::chrono::seconds(30);
// profiles.ini is a few hundred bytes; anything far larger is not Firefox's.
constexpr std::size_t kMaxProfilesIni = 1 << 20;
// Bounds the loop that removes every certificate of our name (one per call).
constexpr int kMaxRemovals = 16;

// A negative status from RunProgram means certutil could not be started, which becomes an
// exception. Otherwise certutil's own exit status is returned and the caller judges it.
int Certutil(const std::vector<std::string>& arguments, bool quiet) {
    const int status = RunProgram("certutil", arguments, kCertutilTimeout, quiet);
    if (status < 0) {
        throw Exception("certutil could not be run (install the package libnss3-tools)");
    }
    return status;
}

// A folder counts as a database only when its cert9.db exists. That is the file behind the "sql:"
// form passed to certutil.
bool DatabaseExists(const std::string& folder) {
    return FileExists(folder + "/cert9.db");
}

// Deletes one certificate of the name per certutil call, until a call fails (none left) or 16 have
// gone, and returns the count. A folder without a database gives 0 without running certutil. The
// calls are quiet because the last one is expected to fail.
int RemoveFrom(const std::string& folder) {
    int removed = 0;
    while (DatabaseExists(folder) && removed < kMaxRemovals &&
           Certutil({"-D", "-d", "sql:" + folder, "-n", kLocalCaName}, true) == 0) {
        ++removed;
    }
    return removed;
}

// Creates a missing database with an empty password. It then clears older certificates of the name
// so that exactly one remains after the add. Any failure throws, which stops Run before the
// remaining databases.
void TrustIn(const std::string& folder, const std::string& caFile) {
    if (!DatabaseExists(folder)) {
        ForceDirectories(folder);
        if (Certutil({"-N", "-d", "sql:" + folder, "--empty-password"}, false) != 0) {
            throw Exception("certutil could not create the database " + folder);
        }
    }
    RemoveFrom(folder);
    if (Certutil({"-A", "-d", "sql:" + folder, "-n", kLocalCaName, "-t", "C,,", "-i", caFile},
                 false) != 0) {
        throw Exception("certutil could not add " + caFile + " to " + folder);
    }
}

// The profile folders of the user's Firefox that exist, from the "Path=" of each "[Profile...]"
// section of profiles.ini ("IsRelative=1": below the folder of profiles.ini).
std::vector<std::string> FirefoxProfiles(const std::string& home) {
    const std::string base = home + "/.mozilla/firefox";
    std::vector<std::string> folders;
    if (!FileExists(base + "/profiles.ini")) {
        return folders;
    }
    const std::string text = ReadFileToString(base + "/profiles.ini");
    // An oversized file yields no profiles rather than an error.
    if (text.size() > kMaxProfilesIni) {
        return folders;
    }
    struct TProfile {
        std::string Path;
        bool Relative = true;
    };
    std::vector<TProfile> profiles;
    bool inProfile = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Drops the carriage return of CRLF line ends.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Every section header resets inProfile. Path= keys under headers such as "[General]" or
        // "[Install...]" are therefore ignored, and each "[Profile...]" header starts a new entry.
        if (line.starts_with("[")) {
            inProfile = line.starts_with("[Profile");
            if (inProfile) {
                profiles.emplace_back();
            }
        } else if (inProfile && line.starts_with("Path=")) {
            profiles.back().Path = line.substr(5);
        } else if (inProfile && line.starts_with("IsRelative=")) {
            // Only exactly "0" marks an absolute path. Any other value, or no IsRelative key,
            // keeps the path relative.
            profiles.back().Relative = line.substr(11) != "0";
        }
    }
    for (const auto& profile : profiles) {
        if (profile.Path.empty()) {
            continue;
        }
        // For example, Path=abc.default with IsRelative=1 gives HOME/.mozilla/firefox/abc.default.
        const std::string folder = profile.Relative ? base + "/" + profile.Path : profile.Path;
        if (DirectoryExists(folder)) {
            folders.push_back(folder);
        }
    }
    return folders;
}

int Run(int argc, char** argv) {
    if (const auto status = HandleStandardSwitches(argc, argv, "quillhost-trust", kUsage)) {
        return *status;
    }
    std::vector<std::string> databases;
    bool remove = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // "-h" and a "--help" that is not the first argument are also accepted here.
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--remove") {
            remove = true;
        } else if (arg == "--nssdb" && i + 1 < argc && argv[i + 1][0] != '\0') {
            databases.push_back(argv[++i]);
        } else {
            std::cerr << "quillhost-trust: unexpected argument \"" << arg
                      << "\" (see quillhost-trust --help)\n";
            return 2;
        }
    }
    // The browser defaults are used only when no "--nssdb" was given.
    if (databases.empty()) {
        const auto home = GetEnvironmentValue("HOME");
        if (!home || home->empty()) {
            std::cerr << "quillhost-trust: HOME is not set; name the database with --nssdb\n";
            return 2;
        }
        // Chromium's folder is listed even if it does not exist. "--remove" then reports it as not
        // present, and trusting creates it.
        databases.push_back(*home + "/.pki/nssdb");
        for (const auto& profile : FirefoxProfiles(*home)) {
            databases.push_back(profile);
        }
    }
    // Removal creates nothing and reports on every database, including those with nothing removed.
    if (remove) {
        for (const auto& folder : databases) {
            const int removed = RemoveFrom(folder);
            std::cout << (removed > 0 ? "Removed \"" : "Not present: \"") << kLocalCaName
                      << "\" in " << folder << "\n";
        }
        return 0;
    }
    // The authority is made, if needed, once before the loop, and its file is added to each
    // database.
    const std::string caFile = EnsureServerCertificate().CaFile;
    for (const auto& folder : databases) {
        TrustIn(folder, caFile);
        std::cout << "Trusted " << caFile << " as \"" << kLocalCaName << "\" in " << folder << "\n";
    }
    return 0;
}

}  // namespace
}  // namespace velm

// Both exception kinds print their message and end with status 1. Other throws are not caught
// here.
int main(int argc, char** argv) {
    try {
        return velm::Run(argc, argv);
    } catch (const velm::Exception& e) {
        std::cerr << "quillhost-trust: " << e.Message() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "quillhost-trust: " << e.what() << "\n";
    }
    return 1;
}

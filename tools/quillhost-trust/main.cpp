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
    certificate database given, replacing an older authority of that name. A database that
    does not exist yet is created (empty password).

    With --remove the authority is taken out of each database again; nothing is made.

    Restart the browser afterwards.

OPTIONS
    --nssdb DIR
        An NSS certificate database folder; may be repeated. Default: ~/.pki/nssdb, the
        database Chromium and Google Chrome read on Linux. Firefox keeps one per profile:
        give the profile folder, for example ~/.mozilla/firefox/xxxxxxxx.default-release
        (about:profiles shows it); close Firefox first.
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

constexpr auto kCertutilTimeout = std::chrono::seconds(30);
// Bounds the loop that removes every certificate of our name (one per call).
constexpr int kMaxRemovals = 16;

int Certutil(const std::vector<std::string>& arguments, bool quiet) {
    const int status = RunProgram("certutil", arguments, kCertutilTimeout, quiet);
    if (status < 0) {
        throw Exception("certutil could not be run (install the package libnss3-tools)");
    }
    return status;
}

bool DatabaseExists(const std::string& folder) {
    return FileExists(folder + "/cert9.db");
}

int RemoveFrom(const std::string& folder) {
    int removed = 0;
    while (DatabaseExists(folder) && removed < kMaxRemovals &&
           Certutil({"-D", "-d", "sql:" + folder, "-n", kLocalCaName}, true) == 0) {
        ++removed;
    }
    return removed;
}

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

int Run(int argc, char** argv) {
    if (const auto status = HandleStandardSwitches(argc, argv, "quillhost-trust", kUsage)) {
        return *status;
    }
    std::vector<std::string> databases;
    bool remove = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
    if (databases.empty()) {
        const auto home = GetEnvironmentValue("HOME");
        if (!home || home->empty()) {
            std::cerr << "quillhost-trust: HOME is not set; name the database with --nssdb\n";
            return 2;
        }
        databases.push_back(*home + "/.pki/nssdb");
    }
    if (remove) {
        for (const auto& folder : databases) {
            const int removed = RemoveFrom(folder);
            std::cout << (removed > 0 ? "Removed \"" : "Not present: \"") << kLocalCaName
                      << "\" in " << folder << "\n";
        }
        return 0;
    }
    const std::string caFile = EnsureServerCertificate().CaFile;
    for (const auto& folder : databases) {
        TrustIn(folder, caFile);
        std::cout << "Trusted " << caFile << " as \"" << kLocalCaName << "\" in " << folder << "\n";
    }
    return 0;
}

}  // namespace
}  // namespace velm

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

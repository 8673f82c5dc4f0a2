// velm-nserverexec: opens a session with an application server and runs request elements on it,
// the way the client does. See docs/nserverexec.md.
#include <iostream>
#include <string>
#include <vector>

#include "client/common/DateTime.h"
#include "client/common/IniFile.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerMain.h"
#include "tools/common/ToolSwitches.h"

namespace {

// Printed only for a "--help" given as the first argument. A usage error prints the shorter line
// in Usage instead.
constexpr char kHelp[] =
    "velm-nserverexec: runs request elements on a Velm application server, as the client does.\n"
    "\n"
    "usage: velm-nserverexec --url URL [--user NAME --password TEXT] [--ca FILE]\n"
    "                        [--httplib INDY|WINHTTP] [--no-compression] REQUEST-XML...\n"
    "       velm-nserverexec --help | --version\n"
    "\n"
    "  --url URL           the server's address (http:// or https://)\n"
    "  --user, --password  log in as this user (default: the anonymous session \"nobody\")\n"
    "  --ca FILE           certificate authorities for HTTPS (default: the system's)\n"
    "  --httplib NAME      the transport: INDY (socket, the default) or WINHTTP (request)\n"
    "  --no-compression    send and ask for uncompressed bodies\n"
    "\n"
    "Each answer's XML goes to standard output; exit status 0 on success, 1 on a server or\n"
    "connection error, 2 on a usage error.\n";

// Returns 2, which main passes on as the exit status for a usage error.
int Usage() {
    std::cerr << "usage: velm-nserverexec --url URL [--user NAME --password TEXT] [--ca FILE] "
                 "[--httplib INDY|WINHTTP] [--no-compression] REQUEST-XML...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Only argv[1] is checked here. A later "--help" falls through to the option loop, where it
    // starts with "--" and gives a usage error.
    if (const auto status = velm::HandleStandardSwitches(argc, argv, "velm-nserverexec", kHelp)) {
        return *status;
    }
    std::string url, user, password, ca, httpLib;
    bool compression = true;
    std::vector<std::string> requests;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it. At the end of argv it
        // returns false, so a trailing "--url" fails the match below and, starting with "--",
        // gives a usage error.
        auto next = [&](std::string& target) {
            if (i + 1 >= argc) {
                return false;
            }
            target = argv[++i];
            return true;
        };
        // Because of short-circuiting, next is called only when the option name matches, so no
        // value is consumed for other arguments.
        if ((arg == "--url" && next(url)) || (arg == "--user" && next(user)) ||
            (arg == "--password" && next(password)) || (arg == "--ca" && next(ca)) ||
            (arg == "--httplib" && next(httpLib))) {
            continue;
        }
        if (arg == "--no-compression") {
            compression = false;
        } else if (arg.rfind("--", 0) == 0) {
            return Usage();
        } else {
            // Every argument that does not start with "--" is a request. Requests run in the order
            // given.
            requests.push_back(arg);
        }
    }
    if (url.empty() || requests.empty()) {
        return Usage();
    }
    // A single flag sets compression in both directions.
    const std::string flag = compression ? "TRUE" : "FALSE";
    // The connection is configured from INI text built here. An empty "--httplib" or "--ca" is
    // written as an empty value.
    const velm::TIniFile ini = velm::TIniFile::Parse(
        "[SERVER]\nServerMode=HTTP\nClientCompression=" + flag + "\nServerCompression=" + flag +
        "\n[HTTP]\nURL=" + url + "\nHttpLib=" + httpLib + "\nCACertificate=" + ca + "\n");
    try {
        velm::GlobalServer->Init(&ini);
        if (user.empty()) {
            velm::GlobalServer->OpenNoBody();
        } else {
            // The current time is truncated through long long to a whole number, e.g. 45678.75
            // becomes 45678.0.
            velm::GlobalServer->Open(user, password, 0,
                                     static_cast<double>(static_cast<long long>(velm::Now())));
        }
        // Session details go to standard error, so standard output carries only the answers.
        std::cerr << "session " << velm::GlobalServer->SessionID() << " of "
                  << velm::GlobalServer->UserName() << "\n";
        for (const auto& request : requests) {
            std::cout << velm::ProcessXMLResultText(velm::ExecXML(request)) << std::endl;
        }
        velm::GlobalServer->Done();
    } catch (const velm::EAbort&) {
        velm::GlobalServer->Done();
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "velm-nserverexec: " << velm::GetErrorMessage(error) << "\n";
        velm::GlobalServer->Done();
        return 1;
    }
    return 0;
}

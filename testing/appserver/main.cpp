// appserver: the reference application server. See docs/appserver.md.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "testing/appserver/AppServer.h"
#include "tools/common/ToolSwitches.h"

namespace {

constexpr char kUsage[] =
    "usage: appserver [--config FILE] [--port N] [--tls --cert FILE --key FILE "
    "[--client-ca FILE]] [--port-file FILE] [--log FILE] [--publish DIR] "
    "[--user NAME=PASSWORD]...\n";

constexpr char kHelp[] =
    "appserver: the reference Velm application server on 127.0.0.1, for tests and demos.\n"
    "\n"
    "usage: appserver [--config FILE] [--port N] [--tls --cert FILE --key FILE\n"
    "                 [--client-ca FILE]] [--port-file FILE] [--log FILE] [--publish DIR]\n"
    "                 [--user NAME=PASSWORD]...\n"
    "       appserver --help | --version\n"
    "\n"
    "  --config FILE      settings ([SERVER], [USERS], [USEROPTIONS], [CLIENTUPDATE])\n"
    "  --port N           the port (default 0: an ephemeral one)\n"
    "  --tls              HTTPS with --cert and --key (PEM); --client-ca demands client\n"
    "                     certificates of that authority\n"
    "  --port-file FILE   where the bound port is written\n"
    "  --log FILE         one line per request (default: standard error)\n"
    "  --publish DIR      the published client folder of the update requests\n"
    "  --user NAME=PASS   a user who may log in (repeatable)\n"
    "\n"
    "The first line on standard output is \"listening on 127.0.0.1:PORT\". SIGTERM, SIGINT\n"
    "and SIGHUP end the server.\n";

void WritePortFile(const std::string& fileName, int port) {
    // Written beside and renamed, so that a reader never sees a partial number.
    const std::string temporary = fileName + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << port << "\n";
    }
    std::rename(temporary.c_str(), fileName.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velm::appserver;
    if (const auto status = velm::HandleStandardSwitches(argc, argv, "appserver", kHelp)) {
        return *status;
    }
    // The signals that end the server are taken by sigwait below; every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    TServerConfig config;
    try {
        config = ParseCommandLine(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "appserver: " << error.what() << "\n" << kUsage;
        return 2;
    }
    TAppServer server(config);
    int port = 0;
    try {
        port = server.Start();
    } catch (const std::exception& error) {
        std::cerr << "appserver: " << error.what() << "\n";
        return 1;
    }
    if (!config.PortFile.empty()) {
        WritePortFile(config.PortFile, port);
    }
    std::cout << "listening on " << config.Host << ":" << port << (config.TLS ? " (TLS)" : "")
              << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    server.Log("ending on signal " + std::to_string(received));
    // Connections kept alive by clients would hold an orderly stop for seconds; nothing is lost
    // by ending at once, since every answer is complete when it is sent.
    std::cout.flush();
    _exit(0);
}

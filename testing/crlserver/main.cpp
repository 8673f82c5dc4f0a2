// crlserver: a CRL distribution point on loopback for tests and demonstrations. See
// docs/cades-services.md.
//
//   crlserver --dir DIR [--port N]
//
// GET /<name> answers the file DIR/<name> as "application/pkix-crl". Names are single plain
// file names (letters, digits, ".", "-", "_", not starting with "."), so no request reaches
// outside the folder; files are read anew on every request, so a test can replace a CRL while
// the server runs. Prints "listening on 127.0.0.1:<port>" first; ends on SIGTERM or SIGINT.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <string>
#include <thread>

#include "tools/common/ToolSwitches.h"

namespace {

constexpr char kHelp[] =
    "crlserver: a CRL distribution point over HTTP on 127.0.0.1, for tests.\n"
    "\n"
    "usage: crlserver --dir DIR [--port N]\n"
    "       crlserver --help | --version\n"
    "\n"
    "  --dir DIR   GET /NAME answers the plain file DIR/NAME as application/pkix-crl\n"
    "  --port N    the port (default: an ephemeral one)\n"
    "\n"
    "The first line on standard output is \"listening on 127.0.0.1:PORT\". SIGTERM and\n"
    "SIGINT end the server.\n";

constexpr std::size_t kMaxFile = 64 << 20;

bool PlainName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') {
        return false;
    }
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

// The content of a regular file of the folder; false for anything else (links are not followed).
bool ReadPlainFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::size_t>(st.st_size) <= kMaxFile;
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (ok && done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            ok = n > 0;
            done += ok ? static_cast<std::size_t>(n) : 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = velm::HandleStandardSwitches(argc, argv, "crlserver", kHelp)) {
        return *status;
    }
    std::string dir;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--dir") {
            dir = argv[i + 1];
        } else if (arg == "--port") {
            port = std::atoi(argv[i + 1]);
        } else {
            dir.clear();
            break;
        }
    }
    if (dir.empty() || argc % 2 == 0) {
        std::cerr << "usage: crlserver --dir DIR [--port N]\n";
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    server.set_read_timeout(10, 0);
    server.set_write_timeout(10, 0);
    server.Get(R"(/([^/]+))", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string name = request.matches[1];
        std::string content;
        if (!PlainName(name) || !ReadPlainFile(dir + "/" + name, content)) {
            response.status = 404;
            return;
        }
        response.set_content(content, "application/pkix-crl");
    });
    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "crlserver: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::thread serving([&] { server.listen_after_bind(); });
    std::cout << "listening on 127.0.0.1:" << bound << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    serving.join();
    return 0;
}

/*
 * Starts real helper processes for tests, ends them, and makes TLS test files. AppServerProcess
 * spawns the server with its standard output on a pipe and reads the first line, which must start
 * with "listening on" and end in ":port". It keeps the pid, port and arguments, so Restart can
 * rerun the same arguments pinned to the port it last saw. TinyProxyProcess writes a tinyproxy
 * configuration for a port it picks, then polls until that port accepts connections.
 * TestCertificates runs openssl commands in a fixed order, each later step reading files that
 * earlier steps wrote. Each process is ended with SIGTERM and reaped, and its stored pid is reset
 * to -1.
 */
#include "tests/support/AppServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velm::test {

namespace {

// Runs argv[0] as a path, since posix_spawn does not search PATH, with the test's environment. A
// stdoutFd that is not negative becomes the child's standard output, and standard error always
// goes to /dev/null. args only points into the argv strings, so they must outlive the call. Throws
// when the spawn fails and otherwise returns the child's pid.
pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    }
    // The server's request log goes to a file of the test when asked, else it is not wanted.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return pid;
}

// Sends SIGTERM, blocks until the child is reaped, then sets pid to -1, so a second call does
// nothing. A pid of 0 or -1 is left alone, which keeps kill from signalling a whole process group.
void EndProcess(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
}

// Binding to port 0 on loopback makes the kernel assign a free port, and getsockname reads that
// number back before the socket is closed.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool CanConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// Output is discarded and any nonzero status throws, so a failed openssl step stops
// TestCertificates before later steps read files that were never written.
void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

}  // namespace

std::string AppServerPath() {
    return VELM_APPSERVER_PATH;
}

AppServerProcess::~AppServerProcess() {
    Stop();
}

int AppServerProcess::Start(const std::vector<std::string>& arguments) {
    // Stopping first means a second Start ends the old child before pid_ is replaced.
    Stop();
    arguments_ = arguments;
    // An empty program_ selects the built-in reference server path.
    std::vector<std::string> argv{program_.empty() ? AppServerPath() : program_};
    bool hasPort = false;
    tls_ = false;
    for (const auto& arg : arguments) {
        // Only exact "--port" and "--tls" tokens count. tls_ picks the scheme that Url writes.
        hasPort = hasPort || arg == "--port";
        tls_ = tls_ || arg == "--tls";
        argv.push_back(arg);
    }
    if (!hasPort) {
        argv.push_back("--port");
        argv.push_back("0");
    }
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = Spawn(argv, fds[1]);
    // The parent must close its copy of the write end, so read sees end of file if the child exits
    // without printing a newline. Otherwise the loop below would block forever.
    close(fds[1]);
    std::string line;
    char ch = 0;
    // Reading one byte at a time consumes nothing past the first newline. The loop stops at a
    // newline, at end of file or on an error.
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') {
        line.push_back(ch);
    }
    close(fds[0]);
    const auto colon = line.rfind(':');
    // A line that does not start with "listening on" or has no colon ends the child, and the
    // partial line goes into the error message.
    if (line.rfind("listening on", 0) != 0 || colon == std::string::npos) {
        EndProcess(pid_);
        throw std::runtime_error("the reference server did not start: " + line);
    }
    // stoi parses the digits after the last colon, so colons earlier in the address do not matter.
    // It throws when no digits follow.
    port_ = std::stoi(line.substr(colon + 1));
    return port_;
}

int AppServerProcess::Restart() {
    // Copies the last arguments and sets the value after each "--port" to the port in use, or
    // appends "--port N". A server first started on port 0 therefore comes back on the port it
    // got: {"--port","0"} becomes {"--port","40123"}. A trailing "--port" with no value is not
    // rewritten, so a new pair is appended.
    std::vector<std::string> arguments = arguments_;
    bool hasPort = false;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--port") {
            arguments[i + 1] = std::to_string(port_);
            hasPort = true;
        }
    }
    if (!hasPort) {
        arguments.push_back("--port");
        arguments.push_back(std::to_string(port_));
    }
    return Start(arguments);
}

void AppServerProcess::Stop() {
    EndProcess(pid_);
}

std::string AppServerProcess::Url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

TinyProxyProcess::~TinyProxyProcess() {
    Stop();
}

int TinyProxyProcess::Start(const std::string& folder, const std::string& user,
                            const std::string& password) {
    // tinyproxy is given a fixed Port in its configuration instead of reporting one, so the port
    // is chosen here first.
    port_ = FreePort();
    logFile_ = folder + "/tinyproxy.log";
    const std::string config = folder + "/tinyproxy.conf";
    {
        // Closing the stream at the end of this scope flushes the configuration before tinyproxy
        // is spawned to read it.
        std::ofstream out(config);
        out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\n"
            << "LogFile \"" << logFile_ << "\"\nMaxClients 20\nAllow 127.0.0.1\n"
            << "DisableViaHeader Yes\n";
        // BasicAuth is written only for a nonempty user, so with no user the proxy asks for no
        // credentials.
        if (!user.empty()) {
            out << "BasicAuth " << user << " " << password << "\n";
        }
    }
    // -d keeps tinyproxy in the foreground, so pid_ is the very process that EndProcess later
    // signals. Passing -1 leaves its standard output shared with the test.
    pid_ = Spawn({"/usr/bin/tinyproxy", "-d", "-c", config}, -1);
    // tinyproxy says nothing when it is ready: wait until it accepts connections.
    for (int i = 0; i < 500 && !CanConnect(port_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop waits at most 500 × 10 ms, about five seconds. This final check decides, and on
    // failure the process is ended before throwing.
    if (!CanConnect(port_)) {
        Stop();
        throw std::runtime_error("tinyproxy did not start");
    }
    return port_;
}

void TinyProxyProcess::Stop() {
    EndProcess(pid_);
}

std::string TinyProxyProcess::Log() const {
    // Rereads the whole file on each call. The result is empty while the file does not exist.
    std::ifstream in(logFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every command runs after a cd into the folder, so all files land there. Both CAs are
// self-signed. The server and client requests are signed by ca.key, and -CAcreateserial makes the
// serial file at the first signing. Keys are unencrypted (-nodes), and certificates are valid for
// two days.
TestCertificates::TestCertificates(const std::string& folder) : Folder(folder) {
    const std::string d = "cd '" + folder + "' && ";
    Run(d +
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=Velm Test CA'");
    Run(d +
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem "
        "-days 2 -subj '/CN=Other CA'");
    Run(d +
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=127.0.0.1'");
    Run(d +
        "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && openssl x509 -req -in "
        "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext");
    Run(d +
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
        "-subj '/CN=velm client'");
    Run(d +
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out client.pem -days 2");
    // Writes an AES-256 encrypted copy of the client key, using kClientKeyPassword from the
    // header.
    Run(d + "openssl pkey -in client.key -aes256 -passout 'pass:" + kClientKeyPassword +
        "' -out client-enc.key");
}

}  // namespace velm::test

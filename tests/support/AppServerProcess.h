// Real processes for tests: the reference application server, a tinyproxy on loopback, and
// throwaway TLS certificates made with the openssl command line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velm::test {

// Runs testing/appserver with the arguments; the port is read from its first output line, so the
// server is ready when Start returns. Stop (and destruction) ends it with SIGTERM.
class AppServerProcess {
  public:
    // Another program that prints its port the same way (the stand-ins of tools/) may be run
    // in place of the reference server.
    explicit AppServerProcess(std::string program = {}) : program_(std::move(program)) {}
    ~AppServerProcess();
    AppServerProcess(const AppServerProcess&) = delete;
    AppServerProcess& operator=(const AppServerProcess&) = delete;

    // Starts the server ("--port 0" unless the arguments name one); returns the port.
    int Start(const std::vector<std::string>& arguments);
    // Starts it again with the same arguments on the same port.
    int Restart();
    void Stop();
    int Port() const { return port_; }
    std::string Url(const std::string& path = "/") const;
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

  private:
    std::string program_;
    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool tls_ = false;
};

// A tinyproxy on a free loopback port; with a user it demands basic credentials.
class TinyProxyProcess {
  public:
    TinyProxyProcess() = default;
    ~TinyProxyProcess();
    TinyProxyProcess(const TinyProxyProcess&) = delete;
    TinyProxyProcess& operator=(const TinyProxyProcess&) = delete;

    int Start(const std::string& folder, const std::string& user = {},
              const std::string& password = {});
    void Stop();
    int Port() const { return port_; }
    // The log of the proxy (one line per connection).
    std::string Log() const;

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string logFile_;
};

// Throwaway certificates in a folder: ca.pem, server.pem/server.key (for 127.0.0.1),
// client.pem/client.key, client-enc.key (the client key encrypted with kClientKeyPassword) and
// other-ca.pem (a CA that signed nothing here).
struct TestCertificates {
    static constexpr const char* kClientKeyPassword = "ключ-123";
    explicit TestCertificates(const std::string& folder);
    std::string Folder;
    std::string File(const std::string& name) const { return Folder + "/" + name; }
};

// The path of the reference server program.
std::string AppServerPath();

}  // namespace velm::test

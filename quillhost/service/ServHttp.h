// The socket side of the service's HTTP interface: the loopback listeners (127.0.0.1 and, where
// the machine has it, ::1), TLS, the reading of request heads and bodies, and the writing of the
// answers. What a request means is decided by its owner through the connection handler
// (ServModule.cpp); nothing here knows the commands.
//
// Every wait on a client is bounded:
//   - the head (TLS handshake included) must arrive whole within `HeadTimeout`, its request line
//     within `MaxLineBytes` (else 414), every header line within `MaxLineBytes` and all of it
//     within `MaxHeadBytes` and `MaxHeaderCount` lines (else 431);
//   - a body must arrive whole within `BodyTimeout`; its received bytes (Content-Length or
//     chunked alike) are taken from a budget that all connections share;
//   - an answer must be written within `WriteTimeout`.
// Header values are kept as the client sent them (only the blanks between the colon and the
// value are skipped); nothing is decoded.
//
// At most `MaxConnections` connections are open at once. Accepting never waits: when the limit is
// reached, the connection that has waited longest for its request to arrive is closed to make
// room; when every open connection is running a command (`TConnection::MarkRunning`), the new
// one is closed at once. A connection is accepted once its first bytes have arrived (a client
// silent for a few seconds is accepted all the same and meets the head deadline).
//
// The peer of every accepted connection is identified by the kernel's socket diagnostics: the
// user id owning the client's socket is in `TConnection::PeerUid` (unset when it cannot be found).
//
// Threads: one thread per connection, which runs the handler. The threads without a connection
// wait in accept on a listener of their own (the kernel wakes one of them per connection), and
// the one woken serves the connection it accepted, so a connection is never handed from thread
// to thread; when it was the last one waiting on its listener, it starts another first, so that
// there is always a thread to accept, whatever the clients being served do. A thread waits up
// to 30 s for its next connection; the last one waiting on each listener stays.
// `Bind`, `Start` and `Stop` are called from one thread (the main thread).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillhost/service/ServBody.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace velm::http {

using TClock = std::chrono::steady_clock;

struct TLimits {
    std::chrono::milliseconds HeadTimeout{10000};
    std::chrono::milliseconds BodyTimeout{30000};
    std::chrono::milliseconds WriteTimeout{10000};
    std::size_t MaxLineBytes = 8 * 1024;
    std::size_t MaxHeadBytes = 64 * 1024;
    std::size_t MaxHeaderCount = 100;
    std::size_t MaxBodyBytes = 32u << 20;
    std::size_t MaxConnections = 256;
};

// The request line and the header fields of a request, as sent.
struct THead {
    std::string Method;
    std::string Target;
    std::string Version;
    std::vector<std::pair<std::string, std::string>> Fields;
    // The values of a field, its name compared without regard to case.
    std::vector<std::string_view> Values(std::string_view name) const;
    // The only value of a field; unset when the field is absent.
    std::optional<std::string> Value(std::string_view name) const;
};

// Bytes of bodies held by all connections at once.
class TBodyBudget {
  public:
    explicit TBodyBudget(std::size_t limit) : FLimit(limit) {}
    bool Take(std::size_t count);
    void Give(std::size_t count) { FUsed.fetch_sub(count); }
    std::size_t Used() const { return FUsed.load(); }

  private:
    const std::size_t FLimit;
    std::atomic<std::size_t> FUsed{0};
};

// The outcome of reading: 0 for done, an HTTP status to answer with, or `kGone` when the client
// has closed or the connection failed (nothing can be answered).
constexpr int kGone = -1;

class TConnection {
  public:
    // The local port and the peer are found from the socket.
    TConnection(int fd, SSL_CTX* tls, const TLimits& limits, TBodyBudget& budget);
    // A connection accepted on a loopback listener at `localPort` from `peer`.
    TConnection(int fd, SSL_CTX* tls, int localPort, const sockaddr_storage& peer,
                const TLimits& limits, TBodyBudget& budget);
    ~TConnection();
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    int LocalPort() const { return FLocalPort; }
    bool Tls() const { return FSsl != nullptr || FTlsCtx != nullptr; }
    std::optional<uid_t> PeerUid() const { return FPeerUid; }

    // The TLS handshake (on a TLS port) and the head, within the head deadline.
    int ReadHead(THead& head);
    // The body the head announces (Content-Length or chunked; none otherwise) into `body`, within
    // the body deadline; the memory the body holds is taken from the budget until `GiveBackBody`
    // or the end of the connection.
    int ReadBody(const THead& head, TBody& body);
    // Gives the body's bytes back to the budget, once the body read last is gone.
    void GiveBackBody();
    // Writes a whole answer within the write deadline (the body is left out for HEAD).
    bool WriteAnswer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body, bool headOnly);
    // Writes "100 Continue".
    bool WriteContinue();
    // Tells the server that the request is in and its command runs: from now on the connection
    // is not closed to make room for a new one.
    void MarkRunning();
    // True when the client has closed its side or reset the connection.
    bool PeerGone();
    // Ends the connection in order, after the answer, so that the client reads the answer
    // instead of a reset. When the request was read whole (`requestRead`) and nothing beyond it
    // has arrived, a plain connection is left to close at once; otherwise the client's further
    // bytes are read and dropped for a short while.
    void Finish(bool requestRead);

  private:
    friend class TServer;
    enum class TWait { Read, Write };
    bool WaitFor(TWait what, TClock::time_point deadline);
    // Reads at most `size` bytes; 0 when closed, -1 on failure or deadline.
    long Receive(char* data, std::size_t size, TClock::time_point deadline);
    bool Send(std::string_view bytes, TClock::time_point deadline);
    bool Handshake(TClock::time_point deadline);
    // Reads one line of a chunked body (without its end); false on failure.
    int ReadLine(std::string& line, std::size_t max, TClock::time_point deadline);
    int Fill(TClock::time_point deadline);

    int FFd;
    SSL_CTX* FTlsCtx;
    SSL* FSsl = nullptr;
    const TLimits& FLimits;
    TBodyBudget& FBudget;
    std::size_t FTaken = 0;
    int FLocalPort = 0;
    std::optional<uid_t> FPeerUid;
    std::atomic<bool>* FRunning = nullptr;  // the server's mark of the connection
    std::string FBuffer;                    // bytes read past what has been consumed
};

// What binding a port gave.
enum class TBindResult { Bound, PortHeld, Failed };

class TServer {
  public:
    using THandler = std::function<void(TConnection&)>;
    TServer(TLimits limits, std::shared_ptr<TBodyBudget> budget, THandler handler);
    ~TServer();
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    // Listens on 127.0.0.1 and ::1 at `port` (0: a free port, the same on both). `tls` (owned by
    // the caller, alive until the server is destroyed) makes the port speak TLS. `failure` tells
    // why on anything but Bound.
    TBindResult Bind(int port, SSL_CTX* tls, int& boundPort, std::string& failure);
    // True when the ::1 listeners exist (the machine has IPv6 loopback).
    bool ListensOnIpv6() const;
    void Start();
    // Stops listening, closes every connection and waits for their threads.
    void Stop();

  private:
    struct TState;
    std::shared_ptr<TState> FState;
};

// The TLS context of the HTTPS port: TLS 1.2 with ephemeral-key AEAD suites only, TLS 1.3 as
// is, no compression, no renegotiation, no client certificate. Null (with `failure` set) when
// the certificate or key cannot be loaded.
std::shared_ptr<SSL_CTX> NewServerTlsContext(const std::string& certFile,
                                             const std::string& keyFile, std::string& failure);

// The user id owning the client end of a loopback TCP connection (from the kernel's socket
// diagnostics, asked for the socket of exactly this pair of addresses); unset when it cannot be
// found.
std::optional<uid_t> PeerUidOf(int fd);
// The same for the connection between `local` (ours) and `peer`.
std::optional<uid_t> PeerUidOf(const sockaddr_storage& local, const sockaddr_storage& peer);

}  // namespace velm::http

#include "quillhost/service/ServHttp.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/TextCase.h"

namespace velm::http {

namespace {

// Seconds a new connection may stay silent before it is accepted all the same.
constexpr int kDeferAccept = 2;
constexpr std::size_t kReadChunk = 16 * 1024;
// What the JSON reader reads past the end of a text (SIMDJSON_PADDING).
constexpr std::size_t kBodyPadding = 64;
constexpr long kDeadline = -2;  // Receive: the deadline passed
// After the answer, the client's further bytes are read and dropped for at most this long and
// this much, so that it sees the answer rather than a reset.
constexpr auto kLinger = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::size_t kMaxChunkLine = 1024;
constexpr long kTlsSessionCacheSize = 256;

int PortOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

bool IsTokenChar(unsigned char c) {
    return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Milliseconds to the deadline, rounded up: 0 only once it has passed.
int Remaining(TClock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

const char* Reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return status < 400 ? "OK" : "Error";
    }
}

// The request line "METHOD SP target SP HTTP/1.x"; 0 or the status to refuse it with.
int ParseRequestLine(std::string_view line, THead& head) {
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos)
        return 400;
    const std::string_view method = line.substr(0, a);
    const std::string_view target = line.substr(a + 1, b - a - 1);
    const std::string_view version = line.substr(b + 1);
    if (method.empty() || method.size() > 32)
        return 400;
    for (const char c : method)
        if (!IsTokenChar(static_cast<unsigned char>(c)))
            return 400;
    if (target.empty() || (target[0] != '/' && target != "*"))
        return 400;
    for (const char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return 400;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return version.size() == 8 && version.starts_with("HTTP/") && std::isdigit(version[5]) &&
                       version[6] == '.' && std::isdigit(version[7])
                   ? 505
                   : 400;
    }
    head.Method = method;
    head.Target = target;
    head.Version = version;
    return 0;
}

// "name: value"; the value keeps every byte after the blanks that follow the colon.
int ParseField(std::string_view line, THead& head) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return 400;
    for (std::size_t i = 0; i < colon; ++i)
        if (!IsTokenChar(static_cast<unsigned char>(line[i])))
            return 400;  // a blank before the colon, or a folded line
    std::size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
        ++v;
    for (std::size_t i = v; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return 400;
    }
    head.Fields.emplace_back(line.substr(0, colon), line.substr(v));
    return 0;
}

}  // namespace

std::vector<std::string_view> THead::Values(std::string_view name) const {
    // Field names are tokens, ASCII only (`ParseField`): their letter case is ASCII's.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    const auto sameName = [&](std::string_view n) {
        if (n.size() != name.size())
            return false;
        for (std::size_t i = 0; i < n.size(); ++i)
            if (lower(n[i]) != lower(name[i]))
                return false;
        return true;
    };
    std::vector<std::string_view> values;
    for (const auto& [n, v] : Fields)
        if (sameName(n))
            values.emplace_back(v);
    return values;
}

std::optional<std::string> THead::Value(std::string_view name) const {
    const auto values = Values(name);
    if (values.empty())
        return std::nullopt;
    return std::string(values.front());
}

bool TBodyBudget::Take(std::size_t count) {
    const std::size_t before = FUsed.fetch_add(count);
    if (before + count > FLimit) {
        FUsed.fetch_sub(count);
        return false;
    }
    return true;
}

TConnection::TConnection(int fd, SSL_CTX* tls, const TLimits& limits, TBodyBudget& budget)
    : FFd(fd), FTlsCtx(tls), FLimits(limits), FBudget(budget) {
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return;
    FLocalPort = PortOf(local);
    FPeerUid = PeerUidOf(local, peer);
}

TConnection::TConnection(int fd, SSL_CTX* tls, int localPort, const sockaddr_storage& peer,
                         const TLimits& limits, TBodyBudget& budget)
    : FFd(fd), FTlsCtx(tls), FLimits(limits), FBudget(budget), FLocalPort(localPort) {
    // A listener is bound to one loopback address, so the connection's own end is that address
    // with the listener's port.
    sockaddr_storage local{};
    local.ss_family = peer.ss_family;
    if (peer.ss_family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(local);
        a.sin_port = htons(static_cast<std::uint16_t>(localPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (peer.ss_family == AF_INET6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(local);
        a.sin6_port = htons(static_cast<std::uint16_t>(localPort));
        a.sin6_addr = in6addr_loopback;
    }
    FPeerUid = PeerUidOf(local, peer);
}

TConnection::~TConnection() {
    if (FSsl != nullptr)
        SSL_free(FSsl);
    ::close(FFd);
    FBudget.Give(FTaken);
}

void TConnection::GiveBackBody() {
    FBudget.Give(FTaken);
    FTaken = 0;
}

bool TConnection::WaitFor(TWait what, TClock::time_point deadline) {
    pollfd p{FFd, static_cast<short>(what == TWait::Read ? POLLIN : POLLOUT), 0};
    for (;;) {
        const int left = Remaining(deadline);
        if (left == 0)
            return false;
        const int n = ::poll(&p, 1, left);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

bool TConnection::Handshake(TClock::time_point deadline) {
    FSsl = SSL_new(FTlsCtx);
    if (FSsl == nullptr || SSL_set_fd(FSsl, FFd) != 1)
        return false;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_accept(FSsl);
        if (r == 1)
            return true;
        const int e = SSL_get_error(FSsl, r);
        if (e == SSL_ERROR_WANT_READ) {
            if (!WaitFor(TWait::Read, deadline))
                return false;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(TWait::Write, deadline))
                return false;
        } else {
            return false;
        }
    }
}

long TConnection::Receive(char* data, std::size_t size, TClock::time_point deadline) {
    for (;;) {
        if (FSsl != nullptr) {
            ERR_clear_error();
            std::size_t got = 0;
            if (SSL_read_ex(FSsl, data, size, &got) == 1)
                return static_cast<long>(got);
            const int e = SSL_get_error(FSsl, 0);
            if (e == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                return -1;
            if (!WaitFor(e == SSL_ERROR_WANT_READ ? TWait::Read : TWait::Write, deadline))
                return TClock::now() >= deadline ? kDeadline : -1;
            continue;
        }
        const ssize_t n = ::recv(FFd, data, size, 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (!WaitFor(TWait::Read, deadline))
            return TClock::now() >= deadline ? kDeadline : -1;
    }
}

bool TConnection::Send(std::string_view bytes, TClock::time_point deadline) {
    while (!bytes.empty()) {
        if (FSsl != nullptr) {
            ERR_clear_error();
            std::size_t sent = 0;
            if (SSL_write_ex(FSsl, bytes.data(), bytes.size(), &sent) == 1) {
                bytes.remove_prefix(sent);
                continue;
            }
            const int e = SSL_get_error(FSsl, 0);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                return false;
            if (!WaitFor(e == SSL_ERROR_WANT_READ ? TWait::Read : TWait::Write, deadline))
                return false;
            continue;
        }
        const ssize_t n = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(TWait::Write, deadline))
            return false;
    }
    return true;
}

int TConnection::Fill(TClock::time_point deadline) {
    char chunk[kReadChunk];
    const long n = Receive(chunk, sizeof chunk, deadline);
    if (n > 0)
        FBuffer.append(chunk, static_cast<std::size_t>(n));
    if (n == kDeadline)
        return 408;
    return n > 0 ? 0 : kGone;
}

int TConnection::ReadHead(THead& head) {
    const auto deadline = TClock::now() + FLimits.HeadTimeout;
    if (FTlsCtx != nullptr && !Handshake(deadline))
        return kGone;
    bool requestLine = true;
    std::size_t lineStart = 0, scanned = 0;
    for (;;) {
        const std::size_t end = FBuffer.find('\n', scanned);
        if (end == std::string::npos) {
            if (FBuffer.size() - lineStart > FLimits.MaxLineBytes)
                return requestLine ? 414 : 431;
            if (FBuffer.size() > FLimits.MaxHeadBytes)
                return 431;
            scanned = FBuffer.size();
            if (const int status = Fill(deadline); status != 0)
                return status;
            continue;
        }
        std::string_view line(FBuffer.data() + lineStart, end - lineStart);
        if (line.size() > FLimits.MaxLineBytes + 1)
            return requestLine ? 414 : 431;
        if (end + 1 > FLimits.MaxHeadBytes)
            return 431;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lineStart = scanned = end + 1;
        if (requestLine) {
            if (line.empty())
                continue;  // blank lines before a request are skipped
            if (const int status = ParseRequestLine(line, head); status != 0)
                return status;
            requestLine = false;
        } else if (line.empty()) {
            FBuffer.erase(0, lineStart);
            return 0;
        } else {
            if (head.Fields.size() >= FLimits.MaxHeaderCount)
                return 431;
            if (const int status = ParseField(line, head); status != 0)
                return status;
        }
    }
}

int TConnection::ReadLine(std::string& line, std::size_t max, TClock::time_point deadline) {
    for (;;) {
        const std::size_t end = FBuffer.find('\n');
        if (end != std::string::npos) {
            if (end > max)
                return 400;
            line.assign(FBuffer, 0, end);
            if (line.ends_with('\r'))
                line.pop_back();
            FBuffer.erase(0, end + 1);
            return 0;
        }
        if (FBuffer.size() > max)
            return 400;
        if (const int status = Fill(deadline); status != 0)
            return status;
    }
}

int TConnection::ReadBody(const THead& head, TBody& body) {
    const auto encodings = head.Values("Transfer-Encoding");
    const auto lengths = head.Values("Content-Length");
    // Two framings of one body are how requests are smuggled past a proxy: refused.
    if (encodings.size() > 1 || lengths.size() > 1 || (!encodings.empty() && !lengths.empty()))
        return 400;
    const auto deadline = TClock::now() + FLimits.BodyTimeout;
    // The budget is charged for the memory the body holds: its capacity, grown by doubling up
    // to the limit (or the declared length) as the bytes arrive, never ahead of them. The body
    // grows in place, and bytes that fit in the room it already holds are received straight
    // into it.
    std::size_t ceiling = FLimits.MaxBodyBytes;
    const auto grow = [&](std::size_t wanted, std::size_t most) -> bool {
        const std::size_t held = body.capacity();
        if (!FBudget.Take(wanted - held))
            return false;
        FTaken += wanted - held;
        if (!body.Reserve(wanted, most))
            return false;
        // The buffer may have rounded up to whole pages; what it holds beyond is charged too.
        if (body.capacity() > wanted) {
            if (!FBudget.Take(body.capacity() - wanted))
                return false;
            FTaken += body.capacity() - wanted;
        }
        return true;
    };
    // A little room past the end lets the JSON reader read the body where it lies.
    const auto pad = [&]() -> int {
        if (body.empty() || body.capacity() - body.size() >= kBodyPadding)
            return 0;
        return grow(body.size() + kBodyPadding, body.size() + kBodyPadding) ? 0 : 503;
    };
    const auto take = [&](std::size_t count) -> int {
        while (count > 0) {
            if (FBuffer.empty() && body.size() < body.capacity()) {
                const long n =
                    Receive(body.End(), std::min(count, body.capacity() - body.size()), deadline);
                if (n <= 0)
                    return n == kDeadline ? 408 : kGone;
                body.Grew(static_cast<std::size_t>(n));
                count -= static_cast<std::size_t>(n);
                continue;
            }
            if (FBuffer.empty())
                if (const int status = Fill(deadline); status != 0)
                    return status;
            const std::size_t n = std::min(count, FBuffer.size());
            if (body.size() + n > body.capacity()) {
                const std::size_t most = std::max(ceiling, body.size() + n);
                if (!grow(std::min(std::max(body.capacity() * 2, body.size() + n), most), most))
                    return 503;
            }
            body.Append(FBuffer.data(), n);
            FBuffer.erase(0, n);
            count -= n;
        }
        return 0;
    };
    if (!encodings.empty()) {
        if (!EqualsNoCase(encodings.front(), "chunked"))
            return 501;
        std::string line;
        for (;;) {
            if (const int status = ReadLine(line, kMaxChunkLine, deadline); status != 0)
                return status;
            std::size_t digits = 0, size = 0;
            while (digits < line.size() &&
                   std::isxdigit(static_cast<unsigned char>(line[digits]))) {
                if (digits == 8)
                    return 413;
                const char c = line[digits];
                size =
                    size * 16 + static_cast<std::size_t>(
                                    std::isdigit(static_cast<unsigned char>(c))
                                        ? c - '0'
                                        : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
                ++digits;
            }
            if (digits == 0 || (digits < line.size() && line[digits] != ';'))
                return 400;
            if (size == 0)
                break;
            if (body.size() + size > FLimits.MaxBodyBytes)
                return 413;
            if (const int status = take(size); status != 0)
                return status;
            if (const int status = ReadLine(line, 1, deadline); status != 0)
                return status;
            if (!line.empty())
                return 400;
        }
        // Trailer fields are read and dropped, within the bounds of a head.
        std::size_t trailers = 0;
        do {
            if (const int status = ReadLine(line, FLimits.MaxLineBytes, deadline); status != 0)
                return status;
            trailers += line.size() + 2;
            if (trailers > FLimits.MaxHeadBytes)
                return 431;
        } while (!line.empty());
        return pad();
    }
    if (lengths.empty())
        return 0;
    const std::string_view text = lengths.front();
    if (text.empty() || text.size() > 18)
        return text.size() > 18 && text.find_first_not_of("0123456789") == std::string_view::npos
                   ? 413
                   : 400;
    std::size_t length = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return 400;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length > FLimits.MaxBodyBytes)
        return 413;
    // Room for the padding from the start, so that the last step of growth brings it.
    ceiling = length + kBodyPadding;
    if (const int status = take(length); status != 0)
        return status;
    return pad();
}

bool TConnection::WriteAnswer(int status,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, bool headOnly) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!headOnly)
        text += body;
    return Send(text, TClock::now() + FLimits.WriteTimeout);
}

bool TConnection::WriteContinue() {
    return Send("HTTP/1.1 100 Continue\r\n\r\n", TClock::now() + FLimits.WriteTimeout);
}

void TConnection::MarkRunning() {
    if (FRunning != nullptr)
        FRunning->store(true);
}

bool TConnection::PeerGone() {
    pollfd p{FFd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TConnection::Finish(bool requestRead) {
    if (FSsl != nullptr) {
        ERR_clear_error();
        SSL_shutdown(FSsl);
    } else if (requestRead && FBuffer.empty()) {
        // The client has sent its whole request and nothing beyond it: closing now ends the
        // answer with an orderly close (a reset comes only from bytes left unread).
        char byte;
        const ssize_t n = ::recv(FFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return;
    }
    ::shutdown(FFd, SHUT_WR);
    const auto deadline = TClock::now() + kLinger;
    std::size_t dropped = 0;
    char chunk[kReadChunk];
    while (dropped < kLingerBytes) {
        const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
        if (n == 0)
            return;
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(TWait::Read, deadline))
            return;  // reset, or the client keeps its side open: it had the time to read
    }
}

// --- listeners ---------------------------------------------------------------------------------

struct TServer::TState {
    TState(TLimits limits, std::shared_ptr<TBodyBudget> budget, THandler handler)
        : Limits(limits), Budget(std::move(budget)), Handler(std::move(handler)) {}
    struct TListener {
        int Fd;
        SSL_CTX* Tls;
        bool Ipv6;
        int Port;
    };
    struct TEntry {
        TEntry(int fd, TClock::time_point accepted) : Fd(fd), Accepted(accepted) {}
        const int Fd;
        const TClock::time_point Accepted;
        std::atomic<bool> Running{false};  // set by the connection's thread
        bool Evicted = false;
    };

    const TLimits Limits;
    const std::shared_ptr<TBodyBudget> Budget;
    const THandler Handler;
    std::vector<TListener> Listeners;
    bool Started = false;

    std::mutex Lock;
    std::condition_variable ThreadEnded;
    std::list<TEntry> Entries;         // guarded by Lock
    std::size_t Open = 0;              // guarded by Lock: entries not evicted
    std::size_t Threads = 0;           // guarded by Lock
    std::vector<std::size_t> Waiting;  // guarded by Lock: threads waiting on each listener
    bool Stopping = false;             // guarded by Lock
    // The connection threads: running ones, and those that have ended their work but are
    // still to be joined (every thread joins the ones ended before it, Stop the rest). A thread
    // is only gone once joined: until then it may still be freeing its own state.
    std::list<std::thread> Workers;  // guarded by Lock
    std::vector<std::thread> Ended;  // guarded by Lock

    // Starts a thread for a listener that counts as waiting on it (`Threads` and `Waiting`
    // taken for it already).
    void StartThread(std::size_t listener);
    // The end of a connection thread: it leaves the count and the joining to whoever comes next.
    void EndThread(std::list<std::thread>::iterator self);
    // A connection thread of a listener: waits in accept, serves the connection, then waits
    // again; ends after 30 s without one unless it is the only thread waiting there.
    void Work(std::size_t listener);
    // Takes an accepted connection into the list within the limit; false when it was closed.
    bool Admit(std::size_t listener, int fd, std::list<TEntry>::iterator& entry);
    void Serve(const TListener& listener, int fd, const sockaddr_storage& peer,
               std::list<TEntry>::iterator entry);
};

TServer::TServer(TLimits limits, std::shared_ptr<TBodyBudget> budget, THandler handler)
    : FState(std::make_shared<TState>(limits, std::move(budget), std::move(handler))) {}

TServer::~TServer() {
    Stop();
    for (const auto& l : FState->Listeners)
        ::close(l.Fd);
}

TBindResult TServer::Bind(int port, SSL_CTX* tls, int& boundPort, std::string& failure) {
    const auto open = [](int family) {
        // Blocking: the connection threads wait in accept, and the kernel wakes one of them per
        // connection; one waiting for 30 s without a connection gives up.
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            const timeval idle{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
            const int yes = 1;
            // Not SO_REUSEPORT: a second listener must fail to bind, not share the port.
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (family == AF_INET6)
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
            // A connection is taken once its first bytes are in (a client speaks first, in
            // HTTP and TLS alike), so that a thread meets a request rather than waiting for it;
            // a client silent for longer is taken all the same and meets the head deadline.
            const int seconds = kDeferAccept;
            ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
        }
        return fd;
    };
    const auto describe = [&](const char* address, int p) {
        failure = std::string(address) + " port " + std::to_string(p) + ": " + std::strerror(errno);
    };
    // With any free port wanted, ::1 may hold the port 127.0.0.1 was given: try again.
    for (int attempt = 0; attempt < (port == 0 ? 20 : 1); ++attempt) {
        const int v4 = open(AF_INET);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (v4 < 0 || ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            const bool held = errno == EADDRINUSE;
            describe("127.0.0.1", port);
            if (v4 >= 0)
                ::close(v4);
            return held ? TBindResult::PortHeld : TBindResult::Failed;
        }
        socklen_t length = sizeof a;
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &length);
        const int p = ntohs(a.sin_port);

        int v6 = open(AF_INET6);
        if (v6 >= 0) {
            sockaddr_in6 b{};
            b.sin6_family = AF_INET6;
            b.sin6_port = htons(static_cast<std::uint16_t>(p));
            b.sin6_addr = in6addr_loopback;
            if (::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
                const int error = errno;
                ::close(v6);
                v6 = -1;
                if (error == EADDRINUSE) {
                    ::close(v4);
                    if (port == 0)
                        continue;
                    errno = error;
                    describe("::1", p);
                    return TBindResult::PortHeld;
                }
                // Anything else: the machine has no IPv6 loopback.
            }
        }
        if (::listen(v4, SOMAXCONN) != 0 || (v6 >= 0 && ::listen(v6, SOMAXCONN) != 0)) {
            describe("127.0.0.1", p);
            ::close(v4);
            if (v6 >= 0)
                ::close(v6);
            return TBindResult::Failed;
        }
        FState->Listeners.push_back({v4, tls, false, p});
        if (v6 >= 0)
            FState->Listeners.push_back({v6, tls, true, p});
        boundPort = p;
        return TBindResult::Bound;
    }
    failure = "no free port on both loopback addresses";
    return TBindResult::Failed;
}

bool TServer::ListensOnIpv6() const {
    for (const auto& l : FState->Listeners)
        if (l.Ipv6)
            return true;
    return false;
}

void TServer::Start() {
    TState& s = *FState;
    s.Started = true;
    {
        std::lock_guard lock(s.Lock);
        s.Waiting.assign(s.Listeners.size(), 1);
        s.Threads = s.Listeners.size();
    }
    for (std::size_t i = 0; i < s.Listeners.size(); ++i)
        s.StartThread(i);
}

void TServer::TState::StartThread(std::size_t listener) {
    std::lock_guard lock(Lock);
    const auto self = Workers.emplace(Workers.end());
    try {
        // EndThread takes the lock held here: a thread that ends at once still finds itself
        // in the list.
        *self = std::thread([this, listener, self] {
            Work(listener);
            EndThread(self);
        });
    } catch (...) {
        // The threads already waiting take the connections.
        Workers.erase(self);
        --Threads;
        --Waiting[listener];
        ThreadEnded.notify_all();
    }
}

void TServer::TState::EndThread(std::list<std::thread>::iterator self) {
    std::vector<std::thread> earlier;
    {
        std::lock_guard lock(Lock);
        earlier.swap(Ended);
        Ended.push_back(std::move(*self));
        Workers.erase(self);
        --Threads;
        ThreadEnded.notify_all();
    }
    for (auto& t : earlier)
        t.join();
}

void TServer::TState::Work(std::size_t index) {
    const TListener& listener = Listeners[index];
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listener.Fd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            std::unique_lock lock(Lock);
            // The last thread waiting stays, so that a connection never waits for a thread.
            if (Stopping || ((error == EAGAIN || error == EWOULDBLOCK) && Waiting[index] > 1)) {
                --Waiting[index];
                return;
            }
            lock.unlock();
            // Out of descriptors: the listen queue keeps the client until one is free.
            if (error == EMFILE || error == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::list<TEntry>::iterator entry;
        if (!Admit(index, fd, entry))
            continue;
        Serve(listener, fd, peer, entry);
        std::lock_guard lock(Lock);
        ++Waiting[index];
    }
}

bool TServer::TState::Admit(std::size_t listener, int fd, std::list<TEntry>::iterator& entry) {
    std::unique_lock lock(Lock);
    if (Stopping) {
        ::close(fd);
        return false;
    }
    if (Open >= Limits.MaxConnections) {
        auto oldestIdle = Entries.end();
        for (auto it = Entries.begin(); it != Entries.end(); ++it)
            if (!it->Evicted && !it->Running.load() &&
                (oldestIdle == Entries.end() || it->Accepted < oldestIdle->Accepted))
                oldestIdle = it;
        if (oldestIdle == Entries.end()) {
            ::close(fd);  // every connection runs a command
            return false;
        }
        oldestIdle->Evicted = true;
        --Open;
        ::shutdown(oldestIdle->Fd, SHUT_RDWR);
    }
    entry = Entries.emplace(Entries.end(), fd, TClock::now());
    ++Open;
    // This thread is busy from now on: when it was the last one waiting, another one takes
    // over the listeners before this connection is served, so that no client, however slow,
    // holds up the others' connections.
    if (--Waiting[listener] == 0) {
        ++Threads;
        ++Waiting[listener];
        lock.unlock();
        StartThread(listener);
    }
    return true;
}

void TServer::TState::Serve(const TListener& listener, int fd, const sockaddr_storage& peer,
                            std::list<TEntry>::iterator entry) {
    try {
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        TConnection connection(fd, listener.Tls, listener.Port, peer, Limits, *Budget);
        connection.FRunning = &entry->Running;
        try {
            Handler(connection);
        } catch (...) {
            // The handler answers every failure of a command; anything else ends the connection.
        }
        // Off the list before the descriptor is closed, so that nobody shuts down a reused one.
        std::lock_guard lock(Lock);
        if (!entry->Evicted)
            --Open;
        Entries.erase(entry);
    } catch (...) {
        std::lock_guard lock(Lock);
        if (!entry->Evicted)
            --Open;
        Entries.erase(entry);
        ::close(fd);
    }
}

void TServer::Stop() {
    TState& s = *FState;
    if (!s.Started)
        return;
    s.Started = false;
    {
        std::lock_guard lock(s.Lock);
        s.Stopping = true;
    }
    // A listener shut down wakes the threads waiting in accept on it.
    for (const auto& l : s.Listeners)
        ::shutdown(l.Fd, SHUT_RDWR);
    {
        std::unique_lock lock(s.Lock);
        for (auto& e : s.Entries)
            ::shutdown(e.Fd, SHUT_RDWR);
        s.ThreadEnded.wait(lock, [&] { return s.Threads == 0; });
    }
    // Joined, the threads have freed their own state (OpenSSL's, the C library's) before the
    // program may end.
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(s.Lock);
        ended.swap(s.Ended);
    }
    for (auto& t : ended)
        t.join();
    // No thread is left to accept from the listeners.
    for (const auto& l : s.Listeners)
        ::close(l.Fd);
    s.Listeners.clear();
}

std::shared_ptr<SSL_CTX> NewServerTlsContext(const std::string& certFile,
                                             const std::string& keyFile, std::string& failure) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) {
        failure = "no TLS context";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                       SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Browsers resume sessions over the kept ones; the cache stays small (every TLS 1.3
    // connection would otherwise leave its sessions behind for hours, up to 20480 of them).
    SSL_CTX_sess_set_cache_size(ctx.get(), kTlsSessionCacheSize);
    // TLS 1.2: ephemeral key exchange and AEAD only (no CBC, no SHA-1 MAC, no static RSA).
    const bool ciphers =
        SSL_CTX_set_cipher_list(ctx.get(),
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") == 1;
    if (!ciphers || SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        ERR_clear_error();
        failure = "the TLS certificate or key cannot be loaded (" + certFile + ", " + keyFile + ")";
        return nullptr;
    }
    return ctx;
}

std::optional<uid_t> PeerUidOf(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return std::nullopt;
    return PeerUidOf(local, peer);
}

namespace {

// A socket diagnostics socket for one request and its answer. One socket is kept between
// requests (a connection then costs a request and an answer, not a socket of its own); a lookup
// that finds it taken uses a socket of its own.
class TDiagSocket {
  public:
    TDiagSocket() {
        FFd = gSpare.exchange(-1);
        if (FFd < 0) {
            FFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            if (FFd >= 0) {
                const timeval timeout{1, 0};
                ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            }
        }
    }
    TDiagSocket(const TDiagSocket&) = delete;
    TDiagSocket& operator=(const TDiagSocket&) = delete;
    ~TDiagSocket() {
        int none = -1;
        if (FFd >= 0 && (FFailed || !gSpare.compare_exchange_strong(none, FFd)))
            ::close(FFd);
    }
    int Fd() const { return FFd; }
    // A socket whose answer went missing or did not match is not used again: a late answer
    // must not be taken for another connection's.
    void Failed() { FFailed = true; }

  private:
    static inline std::atomic<int> gSpare{-1};
    int FFd;
    bool FFailed = false;
};

std::atomic<std::uint32_t> gDiagSequence{0};

}  // namespace

std::optional<uid_t> PeerUidOf(const sockaddr_storage& local, const sockaddr_storage& peer) {
    if (local.ss_family != peer.ss_family)
        return std::nullopt;
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } message{};
    message.Header.nlmsg_len = sizeof message;
    message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.Header.nlmsg_flags = NLM_F_REQUEST;
    message.Header.nlmsg_seq = ++gDiagSequence;
    inet_diag_req_v2& r = message.Request;
    r.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    // The client's socket: its own end is the peer's address, its remote end ours.
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        r.id.idiag_sport = p.sin_port;
        r.id.idiag_dport = l.sin_port;
        std::memcpy(r.id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
        std::memcpy(r.id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
    } else if (local.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        r.id.idiag_sport = p.sin6_port;
        r.id.idiag_dport = l.sin6_port;
        std::memcpy(r.id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
        std::memcpy(r.id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
    } else {
        return std::nullopt;
    }
    r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    TDiagSocket diag;
    if (diag.Fd() < 0)
        return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.Fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        diag.Failed();
        return std::nullopt;
    }
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(diag.Fd(), answer, sizeof answer, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    if (n <= 0 || !NLMSG_OK(h, static_cast<unsigned>(n)) ||
        h->nlmsg_seq != message.Header.nlmsg_seq) {
        diag.Failed();
        return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;  // no such socket: the client is gone
    // The answer is about exactly the socket asked for, or it is not taken.
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->idiag_family != r.sdiag_family || m->id.idiag_sport != r.id.idiag_sport ||
        m->id.idiag_dport != r.id.idiag_dport ||
        std::memcmp(m->id.idiag_src, r.id.idiag_src, sizeof r.id.idiag_src) != 0 ||
        std::memcmp(m->id.idiag_dst, r.id.idiag_dst, sizeof r.id.idiag_dst) != 0) {
        diag.Failed();
        return std::nullopt;
    }
    return m->idiag_uid;
}

}  // namespace velm::http

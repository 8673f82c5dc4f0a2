#include "quillhost/service/ServHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "platform/TextCase.h"

namespace velm::http {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// What the JSON reader reads past the end of a text (SIMDJSON_PADDING).
constexpr std::size_t kBodyPadding = 64;
constexpr long kDeadline = -2;  // Receive: the deadline passed
// After the answer, the client's further bytes are read and dropped for at most this long and
// this much, so that it sees the answer rather than a reset.
constexpr auto kLinger = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::size_t kMaxChunkLine = 1024;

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
    std::vector<std::string_view> values;
    for (const auto& [n, v] : Fields)
        if (EqualsNoCase(n, name))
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
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        FLocalPort =
            ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    }
    FPeerUid = PeerUidOf(fd);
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

bool TConnection::PeerGone() {
    pollfd p{FFd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool TConnection::Finish() {
    if (FSsl != nullptr) {
        ERR_clear_error();
        SSL_shutdown(FSsl);
    }
    ::shutdown(FFd, SHUT_WR);
    const auto deadline = TClock::now() + kLinger;
    std::size_t dropped = 0;
    char chunk[kReadChunk];
    while (dropped < kLingerBytes) {
        const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
        if (n == 0)
            return true;
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (!WaitFor(TWait::Read, deadline))
            return true;  // the client keeps its side open: it had the time to read
    }
    return true;
}

// --- listeners ---------------------------------------------------------------------------------

struct TServer::TState {
    TState(TLimits limits, std::shared_ptr<TBodyBudget> budget, THandler handler)
        : Limits(limits), Budget(std::move(budget)), Handler(std::move(handler)) {}
    struct TListener {
        int Fd;
        SSL_CTX* Tls;
        bool Ipv6;
    };
    struct TEntry {
        int Fd;
        TClock::time_point Accepted;
        bool Busy = false;
        bool Evicted = false;
    };

    const TLimits Limits;
    const std::shared_ptr<TBodyBudget> Budget;
    const THandler Handler;
    std::vector<TListener> Listeners;
    int Wake[2] = {-1, -1};
    std::thread Acceptor;

    // An accepted connection waiting for a thread.
    struct TJob {
        std::list<TEntry>::iterator Entry;
        int Fd;
        SSL_CTX* Tls;
    };

    std::mutex Lock;
    std::condition_variable Ended;     // a thread ended
    std::condition_variable JobReady;  // a job was queued, or stop
    std::list<TEntry> Entries;         // guarded by Lock
    std::deque<TJob> Jobs;             // guarded by Lock
    std::size_t Threads = 0;           // guarded by Lock
    std::size_t Idle = 0;              // guarded by Lock: threads waiting for a job
    bool Stopping = false;             // guarded by Lock

    void Accept(const TListener& listener);
    // A connection thread: serves its first connection, then waits up to 30 s for the next one
    // before it ends, so that a burst of short connections does not pay a thread start each.
    void Work(TJob job);
    void Serve(const TJob& job);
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
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0) {
            const int yes = 1;
            // Not SO_REUSEPORT: a second listener must fail to bind, not share the port.
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (family == AF_INET6)
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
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
        FState->Listeners.push_back({v4, tls, false});
        if (v6 >= 0)
            FState->Listeners.push_back({v6, tls, true});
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
    if (::pipe2(FState->Wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    FState->Acceptor = std::thread([state = FState] {
        std::vector<pollfd> fds;
        for (const auto& l : state->Listeners)
            fds.push_back({l.Fd, POLLIN, 0});
        fds.push_back({state->Wake[0], POLLIN, 0});
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (fds.back().revents != 0)
                return;
            for (std::size_t i = 0; i + 1 < fds.size(); ++i)
                if (fds[i].revents & POLLIN)
                    state->Accept(state->Listeners[i]);
        }
    });
}

void TServer::TState::Accept(const TListener& listener) {
    for (int i = 0; i < 64; ++i) {
        const int fd = ::accept4(listener.Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the listen queue keeps the client until one is free.
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::unique_lock lock(Lock);
        if (Stopping) {
            ::close(fd);
            return;
        }
        std::size_t open = 0;
        auto oldestIdle = Entries.end();
        for (auto it = Entries.begin(); it != Entries.end(); ++it) {
            if (it->Evicted)
                continue;
            ++open;
            if (!it->Busy && (oldestIdle == Entries.end() || it->Accepted < oldestIdle->Accepted))
                oldestIdle = it;
        }
        if (open >= Limits.MaxConnections) {
            if (oldestIdle == Entries.end()) {
                ::close(fd);  // every connection runs a command
                continue;
            }
            oldestIdle->Evicted = true;
            ::shutdown(oldestIdle->Fd, SHUT_RDWR);
        }
        const TJob job{Entries.insert(Entries.end(), TEntry{fd, TClock::now()}), fd, listener.Tls};
        if (Idle > Jobs.size()) {
            Jobs.push_back(job);
            JobReady.notify_one();
            continue;
        }
        ++Threads;
        lock.unlock();
        try {
            std::thread(&TState::Work, this, job).detach();
        } catch (...) {
            lock.lock();
            Entries.erase(job.Entry);
            --Threads;
            Ended.notify_all();
            lock.unlock();
            ::close(fd);
        }
    }
}

void TServer::TState::Work(TJob job) {
    for (;;) {
        Serve(job);
        std::unique_lock lock(Lock);
        ++Idle;
        JobReady.wait_for(lock, std::chrono::seconds(30),
                          [&] { return !Jobs.empty() || Stopping; });
        --Idle;
        if (Jobs.empty()) {
            lock.unlock();
            // The thread's own OpenSSL state (its random generators, its error queue) goes now
            // rather than after the thread has ended: Stop waits only for this count, and the
            // program may end right after it.
            OPENSSL_thread_stop();
            lock.lock();
            --Threads;
            Ended.notify_all();
            return;
        }
        job = Jobs.front();
        Jobs.pop_front();
    }
}

void TServer::TState::Serve(const TJob& job) {
    try {
        auto connection = std::make_unique<TConnection>(job.Fd, job.Tls, Limits, *Budget);
        try {
            Handler(*connection);
        } catch (...) {
            // The handler answers every failure of a command; anything else ends the connection.
        }
        {
            // Off the list before the descriptor is closed, so that nobody shuts down a reused
            // one.
            std::lock_guard lock(Lock);
            Entries.erase(job.Entry);
        }
    } catch (...) {
        std::lock_guard lock(Lock);
        Entries.erase(job.Entry);
        ::close(job.Fd);
    }
}

void TServer::Stop() {
    if (!FState->Acceptor.joinable())
        return;
    {
        std::lock_guard lock(FState->Lock);
        FState->Stopping = true;
    }
    const char stop = 1;
    [[maybe_unused]] const ssize_t n = ::write(FState->Wake[1], &stop, 1);
    FState->Acceptor.join();
    ::close(FState->Wake[0]);
    ::close(FState->Wake[1]);
    for (const auto& l : FState->Listeners)
        ::close(l.Fd);
    FState->Listeners.clear();
    std::unique_lock lock(FState->Lock);
    FState->JobReady.notify_all();
    for (auto& e : FState->Entries)
        ::shutdown(e.Fd, SHUT_RDWR);
    FState->Ended.wait(lock, [&] { return FState->Threads == 0; });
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
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        local.ss_family != peer.ss_family)
        return std::nullopt;
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } message{};
    message.Header.nlmsg_len = sizeof message;
    message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.Header.nlmsg_flags = NLM_F_REQUEST;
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

    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return std::nullopt;
    const timeval timeout{1, 0};
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t n = ::recv(nl, answer, sizeof answer, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) &&
            h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        }
    }
    ::close(nl);
    return uid;
}

}  // namespace velm::http

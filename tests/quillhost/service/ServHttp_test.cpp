/*
 * Tests the HTTP server over real loopback sockets, using helpers that connect to the bound port,
 * send raw request text and read until the server closes or time runs out. The ServerTest fixture
 * starts a server whose handler reads the head, marks the connection running and answers with the
 * target followed by "uid@localport". A "/wait" request blocks on a condition variable until
 * Release. The tests cover both address families, the peer's uid, which connection is closed at
 * the limit, and that a stalled client neither delays others nor outlives Stop.
 */
#include "quillhost/service/ServHttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velm::http {
namespace {

using namespace std::chrono;

// Returns a descriptor connected to the loopback address on `port`, or -1 when connect fails; the
// caller closes it.
int ConnectTo(int port, bool ipv6 = false) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sockaddr_storage fits either family, so one buffer serves both branches, and `length` tells
    // connect how much of it is used.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof a;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SendText(int fd, const std::string& text) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A
    // failing ASSERT here returns only from this helper, not from the calling test.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

// What the server (or a pipe) sends until it closes, or until `wait` has passed.
std::string ReadAll(int fd, milliseconds wait = seconds(10)) {
    // The deadline covers the whole read, so many small chunks cannot stretch it. A poll timeout
    // or a read of 0 returns what was gathered, so "" means the peer closed or stayed silent.
    const auto end = steady_clock::now() + wait;
    std::string text;
    char chunk[4096];
    for (;;) {
        const auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return text;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// Polls every 10 ms up to 1000 times (about 10 s), then returns the last check's result.
bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    return done();
}

TEST(HttpHeadFields, NamesAreComparedWithoutLetterCase) {
    THead head;
    // "Hosts" and "Hos" must not match "Host": names match whole, ignoring case, and Values keeps
    // field order.
    head.Fields = {{"HOST", "a"}, {"Content-Length", "1"}, {"host", "b"}, {"Hosts", "c"}};
    EXPECT_EQ(head.Values("Host"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(head.Value("content-LENGTH"), "1");
    EXPECT_EQ(head.Value("Origin"), std::nullopt);
    EXPECT_EQ(head.Value("Hos"), std::nullopt);
}

// A server whose handler answers with the target; a request for "/wait" runs until released.
class ServerTest : public ::testing::Test {
  protected:
    void Start(std::size_t maxConnections) {
        TLimits limits;
        limits.MaxConnections = maxConnections;
        server = std::make_unique<TServer>(
            limits, std::make_shared<TBodyBudget>(1 << 20), [this](TConnection& c) {
                ++started;
                THead head;
                // A head that cannot be read ends the handler without an answer.
                if (c.ReadHead(head) != 0)
                    return;
                // Marked running before any wait, so at the limit these connections are not closed
                // to make room.
                c.MarkRunning();
                const std::string peer =
                    c.PeerUid() ? std::to_string(*c.PeerUid()) + "@" + std::to_string(c.LocalPort())
                                : "unknown";
                if (head.Target == "/wait") {
                    ++running;
                    std::unique_lock lock(mutex);
                    // Waits at most 20 s. The predicate also covers a Release that happened before
                    // the wait began.
                    released.wait_for(lock, seconds(20), [&] { return release; });
                }
                c.WriteAnswer(200, {}, head.Target + " " + peer, false);
                c.Finish(true);
            });
        std::string failure;
        // Binding port 0 lets the system choose a port; Bind writes it into `port`, which the
        // tests connect to.
        ASSERT_EQ(server->Bind(0, nullptr, port, failure), TBindResult::Bound) << failure;
        server->Start();
    }
    void Release() {
        std::lock_guard lock(mutex);
        release = true;
        released.notify_all();
    }
    void TearDown() override {
        // Releasing first means no "/wait" handler is still blocked when Stop runs.
        Release();
        if (server)
            server->Stop();
    }
    // The expected answer tail, e.g. euid 1000 on port 40000 gives " 1000@40000".
    std::string Mine() const {
        return " " + std::to_string(::geteuid()) + "@" + std::to_string(port);
    }

    std::unique_ptr<TServer> server;
    int port = 0;
    std::atomic<int> started{0}, running{0};
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
};

// Every listener serves, and the peer is found as the user running the test on both addresses.
TEST_F(ServerTest, AnswersOnBothAddressesWithThePeersUser) {
    Start(8);
    for (const bool ipv6 : {false, true}) {
        if (ipv6 && !server->ListensOnIpv6())
            continue;
        // Twenty connections per family, each closed after its answer.
        for (int i = 0; i < 20; ++i) {
            const int fd = ConnectTo(port, ipv6);
            ASSERT_GE(fd, 0);
            SendText(fd, "GET /x HTTP/1.1\r\n\r\n");
            const std::string answer = ReadAll(fd);
            ::close(fd);
            ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
            EXPECT_TRUE(answer.ends_with("\r\n\r\n/x" + Mine())) << answer;
        }
    }
}

// The peer's user is the owner of the client's socket, looked up for exactly that connection.
TEST_F(ServerTest, ThePeersUserIsTheOwnerOfTheClientsSocket) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // 65534 is the usual uid and gid of "nobody".
    constexpr uid_t kNobody = 65534;
    Start(8);
    for (const bool ipv6 : {false, true}) {
        if (ipv6 && !server->ListensOnIpv6())
            continue;
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        // The child drops to that user, so the client socket has another owner. It cannot use
        // gtest, so it passes the answer through the pipe and reports failure by exit code.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(out[0]);
            // setgid comes before setuid, because the right to change the group is lost once the
            // uid drops. Exit codes 2, 3 and 4 mark the step that failed.
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(2);
            const int fd = ConnectTo(port, ipv6);
            const std::string request = "GET /other HTTP/1.1\r\n\r\n";
            if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0)
                ::_exit(3);
            const std::string answer = ReadAll(fd);
            ::_exit(::write(out[1], answer.data(), answer.size()) ==
                            static_cast<ssize_t>(answer.size())
                        ? 0
                        : 4);
        }
        ::close(out[1]);
        // Reads until the child's write end closes at its exit.
        const std::string answer = ReadAll(out[0]);
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(
            answer.ends_with("/other " + std::to_string(kNobody) + "@" + std::to_string(port)))
            << (ipv6 ? "::1 " : "127.0.0.1 ") << answer;
    }
}

// At the limit, the connection that has waited longest for its request is closed to make room;
// one whose command runs never is: with every connection running one, the new one is closed.
TEST_F(ServerTest, RoomIsMadeFromWaitingConnectionsOnly) {
    // Limit of two connections.
    Start(2);
    const int a = ConnectTo(port), b = ConnectTo(port);
    // Heads without the closing blank line keep a and b waiting for their request. Waiting on
    // `started` after each makes a the longest waiting.
    SendText(a, "GET /a HTTP/1.1\r\n");
    ASSERT_TRUE(WaitUntil([&] { return started == 1; }));
    SendText(b, "GET /b HTTP/1.1\r\n");
    ASSERT_TRUE(WaitUntil([&] { return started == 2; }));
    const int c = ConnectTo(port);
    // The third connection exceeds the limit, so a is closed to make room and c is answered.
    SendText(c, "GET /c HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(ReadAll(c).ends_with("/c" + Mine()));
    EXPECT_EQ(ReadAll(a), "");  // closed without an answer
    // Completing b's head lets it finish normally.
    SendText(b, "\r\n");
    EXPECT_TRUE(ReadAll(b).ends_with("/b" + Mine()));
    for (const int fd : {a, b, c})
        ::close(fd);

    const int d = ConnectTo(port), e = ConnectTo(port);
    // Both handlers mark running and block, so no waiting connection is left to close and f itself
    // is closed.
    SendText(d, "GET /wait HTTP/1.1\r\n\r\n");
    SendText(e, "GET /wait HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return running == 2; }));
    const int f = ConnectTo(port);
    SendText(f, "GET /f HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadAll(f), "");
    // Released only after f's result has been checked.
    Release();
    EXPECT_TRUE(ReadAll(d).ends_with("/wait" + Mine()));
    EXPECT_TRUE(ReadAll(e).ends_with("/wait" + Mine()));
    for (const int fd : {d, e, f})
        ::close(fd);
}

// A client that never finishes its head does not hold up the others, and Stop ends it.
TEST_F(ServerTest, ASlowClientDoesNotHoldUpOthers) {
    Start(8);
    const int slow = ConnectTo(port);
    // The slow client's head is never completed.
    SendText(slow, "GET /slow HTTP/1.1\r\n");
    ASSERT_TRUE(WaitUntil([&] { return started == 1; }));
    for (int i = 0; i < 10; ++i) {
        const int fd = ConnectTo(port);
        SendText(fd, "GET /quick HTTP/1.1\r\n\r\n");
        const auto begin = steady_clock::now();
        EXPECT_TRUE(ReadAll(fd).ends_with("/quick" + Mine()));
        // Each quick answer must arrive within 3 s despite the stalled client.
        EXPECT_LT(steady_clock::now() - begin, seconds(3));
        ::close(fd);
    }
    server->Stop();
    // After Stop, the slow connection is closed without an answer within 3 s.
    EXPECT_EQ(ReadAll(slow, seconds(3)), "");
    ::close(slow);
}

}  // namespace
}  // namespace velm::http

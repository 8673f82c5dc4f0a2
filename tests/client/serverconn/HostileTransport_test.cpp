// Both transports against servers that misbehave: a scripted HTTP server on loopback that
// answers, closes a kept-alive connection without answering, resets mid-answer, stays silent or
// answers without end; and the rules for URLs and redirects.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client/serverconn/HTTPClient.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerConnHttp.h"
#include "platform/Process.h"

namespace velm {
namespace {

// What the scripted server does after reading a request: answer 200 with ok, close without
// answering, send part of the body and then reset, wait until the server stops, stream a body
// without end, or answer 302 with the configured Location.
enum class TReaction { Answer, CloseSilently, ResetMidAnswer, Silence, Endless, Redirect };

// One server thread; each connection is served on its own thread until it is closed. Requests
// are counted when they have been read completely, before the reaction.
class ScriptedServer {
  public:
    using Script = std::function<TReaction(int request)>;

    // The address is left with port 0, so bind picks a free loopback port that getsockname reads
    // back; accepting starts at once, so Url is valid as soon as the constructor returns.
    explicit ScriptedServer(Script script, std::string location = {})
        : script_(std::move(script)), location_(std::move(location)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 16);
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }

    // Shutting down each client socket under the mutex wakes workers blocked in recv, notify_all
    // releases workers waiting in Silence, and closing the listener makes accept4 fail so Accept
    // returns. Only then are the threads joined; joining first would hang on any kept-alive or
    // silent connection.
    ~ScriptedServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int client : clients_) {
                ::shutdown(client, SHUT_RDWR);  // ends the waits of kept-alive connections
            }
        }
        stopped_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& worker : workers_) {
            worker.join();
        }
    }

    std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Counts completed requests over all connections; because the counter is atomic, the test
    // thread can read it while workers run.
    int Requests() const { return requests_; }

  private:
    void Accept() {
        for (;;) {
            // A negative result, as after the listener has been shut down, ends the loop.
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            std::lock_guard lock(mutex_);
            // Checked under the mutex the destructor holds, so a client accepted during shutdown
            // is closed here; the destructor, having already shut down the clients it knew, would
            // never shut this one down.
            if (stopping_) {
                ::close(client);
                return;
            }
            clients_.insert(client);
            workers_.emplace_back([this, client] { Serve(client); });
        }
    }

    // Reads one request (head and a body of Content-Length bytes); false at the end.
    static bool ReadRequest(int client, std::string& pending) {
        for (;;) {
            const auto end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                const auto at = pending.find("Content-Length:");
                if (at != std::string::npos && at < end) {
                    // at + 15 skips the header name, which is 15 characters long, and stoul skips
                    // the blank that follows it.
                    length = std::stoul(pending.substr(at + 15));
                }
                // The request is consumed only once its head and whole body are buffered; bytes of
                // a next request that arrive with it stay in pending.
                if (pending.size() >= end + 4 + length) {
                    pending.erase(0, end + 4 + length);
                    return true;
                }
            }
            char buffer[65536];
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            // Zero means the peer closed, and a negative value an error or the destructor's
            // shutdown; both end serving this connection.
            if (n <= 0) {
                return false;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE, which would end the test
    // process; the result is ignored.
    static void Send(int client, const std::string& data) {
        ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
    }

    void Serve(int client) {
        std::string pending;
        bool open = true;
        while (open && ReadRequest(client, pending)) {
            // The count is taken before the reaction, so a request that the server then drops is
            // still counted.
            switch (script_(++requests_)) {
                case TReaction::Answer:
                    Send(client, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                    break;
                case TReaction::CloseSilently:
                    // Leaving the loop closes the socket with no answer, which on a kept-alive
                    // connection meets the client's next request.
                    open = false;
                    break;
                case TReaction::ResetMidAnswer: {
                    Send(client, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                                     std::string(1000, 'x'));
                    // SO_LINGER with a zero timeout makes the close after the loop send a reset
                    // instead of an orderly end, after only 1000 of the 100000 bytes announced.
                    const linger reset{1, 0};
                    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                    open = false;
                    break;
                }
                case TReaction::Silence: {
                    std::unique_lock lock(mutex_);
                    // Blocks until the destructor sets stopping_, so the client meets a connection
                    // that neither answers nor closes.
                    stopped_.wait(lock, [this] { return stopping_; });
                    open = false;
                    break;
                }
                case TReaction::Endless: {
                    // The announced length is far beyond any answer cap; blocks are sent until
                    // send fails, which happens once the client closes or the destructor shuts the
                    // socket down.
                    Send(client, "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n");
                    const std::string block(1 << 16, 'a');
                    while (::send(client, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
                    }
                    open = false;
                    break;
                }
                case TReaction::Redirect:
                    Send(client, "HTTP/1.1 302 Found\r\nLocation: " + location_ +
                                     "\r\nContent-Length: 0\r\n\r\n");
                    break;
            }
        }
        // The descriptor is removed and closed under the same lock, so the destructor never shuts
        // down a number that close has already released.
        std::lock_guard lock(mutex_);
        clients_.erase(client);
        ::close(client);
    }

    Script script_;
    std::string location_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;             // guarded by mutex_
    std::vector<std::thread> workers_;  // guarded by mutex_
    std::set<int> clients_;             // guarded by mutex_
};

class HostileTransportTest : public ::testing::TestWithParam<THttpLibKind> {
  protected:
    // Tight limits keep failures quick: one second without progress, ten seconds per transfer, and
    // answers capped at 1 << 20 bytes, the 1048576 that the Endless case looks for.
    HostileTransportTest() {
        TfxHttpLimits limits;
        limits.StallTimeout = 1;
        limits.TransferTimeout = 10;
        limits.MaxAnswerSize = 1 << 20;
        lib->SetLimits(limits);
    }

    // The message of the failure of one form POST; empty when it succeeded.
    std::string Failure(const std::string& url) {
        // The exception is also kept in lastError, so LostConnection can classify the last failure
        // afterwards.
        std::shared_ptr<IfxHttpResponse> response;
        try {
            request->PostForm(url, "method=job_process&task=x", {}, response);
        } catch (const std::exception& error) {
            lastError = std::current_exception();
            return error.what();
        }
        return {};
    }

    // Rethrows the stored failure to test it with SameError; call it only after Failure has
    // returned a message, because until then lastError holds no exception.
    bool LostConnection() const {
        try {
            std::rethrow_exception(lastError);
        } catch (const std::exception& error) {
            return request->SameError(error, kNoConnectionErrCode);
        }
    }

    std::shared_ptr<IfxHttpLib> lib = CreateHttpLib(GetParam());
    std::shared_ptr<IfxHttpRequest> request = CreateHttpRequest(lib);
    std::exception_ptr lastError;
};

using Clock = std::chrono::steady_clock;

TEST_P(HostileTransportTest, AKeptAliveConnectionClosedWithoutAnAnswerIsNotSentAgain) {
    // The second request reaches the server over the kept-alive connection and the server
    // closes it without answering: the call fails, and the server saw that request only once.
    ScriptedServer server(
        [](int n) { return n == 2 ? TReaction::CloseSilently : TReaction::Answer; });
    EXPECT_EQ(Failure(server.Url()), "");
    const std::string failure = Failure(server.Url());
    EXPECT_NE(failure, "");
    EXPECT_EQ(server.Requests(), 2);
    if (GetParam() == THttpLibKind::Socket) {
        // The lost connection, which the connection layer offers to repeat by asking the user.
        EXPECT_TRUE(LostConnection()) << failure;
    }
    // The next call goes out on a fresh connection.
    EXPECT_EQ(Failure(server.Url()), "");
    // Three requests in all: the dropped one was not sent again, and the next call went out once
    // on a new connection.
    EXPECT_EQ(server.Requests(), 3);
}

TEST_P(HostileTransportTest, AResetMidAnswerNamesTheCause) {
    ScriptedServer server([](int) { return TReaction::ResetMidAnswer; });
    const std::string failure = Failure(server.Url());
    // The message carries the system's reset text, and the server saw the request only once, so
    // nothing was retried.
    EXPECT_NE(failure.find("Connection reset by peer"), std::string::npos) << failure;
    EXPECT_EQ(server.Requests(), 1);
}

TEST_P(HostileTransportTest, SilenceAndEndlessAnswersAreBounded) {
    {
        ScriptedServer server([](int) { return TReaction::Silence; });
        const auto start = Clock::now();
        const std::string failure = Failure(server.Url());
        // Five seconds leaves a margin above the one-second StallTimeout; the message names the
        // setting together with its value.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_NE(failure.find("StallTimeout=1"), std::string::npos) << failure;
    }
    {
        ScriptedServer server([](int) { return TReaction::Endless; });
        const std::string failure = Failure(server.Url());
        EXPECT_NE(failure.find("1048576 байт, настройка MaxAnswerSize"), std::string::npos)
            << failure;
    }
}

TEST_P(HostileTransportTest, AShutdownSignalEndsATransferAtOnce) {
    ScriptedServer server([](int) { return TReaction::Silence; });
    // The handlers are installed before the signal is raised and restored at the end, so later
    // tests run with the usual handling.
    InstallShutdownSignals();
    std::thread signaller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), SIGTERM);
    });
    const auto start = Clock::now();
    const std::string failure = Failure(server.Url());
    signaller.join();
    // Well under the one-second stall timeout, so the transfer was ended by the signal and not by
    // the timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));  // StallTimeout is 1 s
    EXPECT_NE(failure.find("сигналом завершения работы"), std::string::npos) << failure;
    // While the signal stands, no new transfer starts.
    EXPECT_NE(Failure(server.Url()), "");
    // Takes every pending signal, so the standing shutdown state does not carry over into later
    // tests.
    while (TakeShutdownSignal()) {
    }
    RestoreShutdownSignals();
}

TEST_P(HostileTransportTest, RedirectsStayOnTheirServerAndOnHttp) {
    ScriptedServer elsewhere([](int) { return TReaction::Answer; });
    // Redirects to another origin, to file and to gopher are all refused: the message quotes the
    // Location, the redirecting server saw one request, and the other server saw none.
    for (const std::string& location :
         {elsewhere.Url(), std::string("file:///dev/zero"), std::string("gopher://127.0.0.1/")}) {
        ScriptedServer server([](int) { return TReaction::Redirect; }, location);
        const std::string failure = Failure(server.Url());
        EXPECT_NE(failure.find("Перенаправление"), std::string::npos) << failure;
        EXPECT_NE(failure.find(location), std::string::npos) << failure;
        EXPECT_EQ(server.Requests(), 1);
    }
    EXPECT_EQ(elsewhere.Requests(), 0);
    for (const char* url :
         {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "ftp.example.org/x"}) {
        EXPECT_NE(Failure(url).find("http:// или https://"), std::string::npos) << url;
    }
}

INSTANTIATE_TEST_SUITE_P(BothTransports, HostileTransportTest,
                         ::testing::Values(THttpLibKind::Socket, THttpLibKind::Request),
                         [](const auto& info) {
                             return info.param == THttpLibKind::Socket ? "Socket" : "Request";
                         });

TEST(RedirectRules, OnlyHttpNoDowngradeNoPostToAnotherOrigin) {
    struct Case {
        const char* from;
        const char* to;
        const char* method;
        bool followed;
    };
    // A redirect is followed only to http or https and never from https down to http; a POST must
    // also keep scheme, host and port. Host case and the default ports 80 and 443 are set aside
    // when origins are compared, while a GET may move from http up to https.
    const Case cases[] = {
        {"http://a:1/x", "http://a:1/y", "POST", true},
        {"http://A:80/x", "http://a/y", "POST", true},  // same origin written otherwise
        {"https://a/x", "https://a:443/y", "POST", true},
        {"http://a/x", "https://a/y", "GET", true},
        {"http://a:1/x", "http://a:2/y", "POST", false},
        {"http://a/x", "http://b/y", "POST", false},
        {"http://a/x", "https://a/y", "POST", false},
        {"https://a/x", "http://a/y", "GET", false},
        {"https://a/x", "http://a:443/y", "POST", false},
        {"http://a/x", "file:///dev/zero", "GET", false},
        {"http://a/x", "ftp://a/", "GET", false},
    };
    for (const Case& c : cases) {
        // CheckRedirect refuses by throwing an Exception; returning normally means the redirect
        // would be followed.
        bool followed = true;
        try {
            CheckRedirect(c.from, c.to, c.method);
        } catch (const Exception&) {
            followed = false;
        }
        EXPECT_EQ(followed, c.followed) << c.from << " -> " << c.to << " " << c.method;
    }
    EXPECT_NO_THROW(CheckRequestURL("HTTPS://host:8443/x"));
    EXPECT_NO_THROW(CheckRequestURL("127.0.0.1:8080/"));  // no scheme: http, as libcurl takes it
}

TEST(HttpLimits, ReadFromTheSettingsWithSaneDefaults) {
    const TfxHttpLimits defaults;
    std::map<std::string, std::string, std::less<>> values = {
        {"ConnectTimeout", "5"},   {"StallTimeout", "0"},     {"TransferTimeout", "x"},
        {"MaxAnswerSize", "1000"}, {"MaxExpandedSize", "-1"},
    };
    // Unknown names give an empty string, the same answer as a missing setting.
    const TfxHttpLimits limits = ReadHttpLimits([&](std::string_view name) {
        const auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    });
    EXPECT_EQ(limits.ConnectTimeout, 5);
    // Zero, non-numeric and negative values fall back to the defaults, while positive numbers such
    // as 5 and 1000 are taken as given.
    EXPECT_EQ(limits.StallTimeout, defaults.StallTimeout);
    EXPECT_EQ(limits.TransferTimeout, defaults.TransferTimeout);
    EXPECT_EQ(limits.MaxAnswerSize, 1000u);
    EXPECT_EQ(limits.MaxExpandedSize, defaults.MaxExpandedSize);
}

}  // namespace
}  // namespace velm

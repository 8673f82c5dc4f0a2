#include "quillhost/service/ServModule.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/TextCase.h"
#include "quillhost/crypto/NCryptoQarnLib.h"
#include "quillhost/service/ServUtils.h"

namespace velm {

namespace {

constexpr char kContentType[] = "application/json; charset=\"utf-8\"";
constexpr std::uint32_t kNoOsErrorCode = 4294967295u;

// The decision about the request's origin, made once per request on its connection thread
// and forgotten when the connection ends.
thread_local std::optional<std::string> tAllowedOrigin;
thread_local bool tAsksPrivateNetwork = false;
thread_local bool tRefused = false;
// The origin of the request being dispatched on this thread (empty: none).
thread_local std::string tRequestOrigin;
// The body bytes this connection has reserved, and where (see TdmQuillhost::ReserveBodyBytes).
thread_local std::size_t tReservedBodyBytes = 0;
thread_local std::atomic<std::size_t>* tBodyBudget = nullptr;

void ReleaseBodyBytes() {
    if (tBodyBudget != nullptr)
        tBodyBudget->fetch_sub(tReservedBodyBytes);
    tBodyBudget = nullptr;
    tReservedBodyBytes = 0;
}

// Every connection is served by a thread of its own while it lasts: a thread that has finished
// with one connection waits up to 30 s for the next one before it ends, so a burst of short
// connections does not pay for a new thread each, and a stalled connection never holds up
// another. At most `max` connections are served at once; further ones wait in the listen queue.
class TConnectionThreads : public httplib::TaskQueue {
  public:
    explicit TConnectionThreads(std::size_t max) : FState(std::make_shared<TState>()) {
        FState->Max = max;
    }
    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(FState->Lock);
        FState->Changed.wait(lock, [&] { return FState->Busy < FState->Max; });
        ++FState->Busy;
        FState->Jobs.push_back(std::move(fn));
        if (FState->Jobs.size() > FState->Idle) {
            ++FState->Threads;
            std::thread(Worker, FState).detach();
        } else {
            FState->Work.notify_one();
        }
    }
    void shutdown() override {
        std::unique_lock lock(FState->Lock);
        FState->Shutdown = true;
        FState->Work.notify_all();
        FState->Changed.wait(lock, [&] { return FState->Threads == 0; });
    }

  private:
    struct TState {
        std::mutex Lock;
        std::condition_variable Work;     // a job arrived, or shutdown
        std::condition_variable Changed;  // a job or a thread ended
        // All guarded by Lock.
        std::deque<std::function<void()>> Jobs;
        std::size_t Threads = 0;
        std::size_t Idle = 0;
        std::size_t Busy = 0;  // jobs queued or running
        std::size_t Max = 0;
        bool Shutdown = false;
    };

    static void Worker(std::shared_ptr<TState> state) {
        std::unique_lock lock(state->Lock);
        for (;;) {
            ++state->Idle;
            state->Work.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return !state->Jobs.empty() || state->Shutdown; });
            --state->Idle;
            if (state->Jobs.empty()) {
                --state->Threads;
                state->Changed.notify_all();
                return;
            }
            std::function<void()> job = std::move(state->Jobs.front());
            state->Jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Exceptions outside a command end only their connection.
            }
            job = nullptr;
            ReleaseBodyBytes();
            tAllowedOrigin.reset();
            tAsksPrivateNetwork = false;
            tRefused = false;
            lock.lock();
            --state->Busy;
            state->Changed.notify_all();
        }
    }

    std::shared_ptr<TState> FState;
};

// The listen queue of the library is short; a burst of browsers' connections must not be
// dropped while all threads are busy.
template <class TBase>
class TWideBacklog : public TBase {
  public:
    using TBase::TBase;
    void WidenBacklog() { ::listen(this->svr_sock_, SOMAXCONN); }
};

using THttpServer = TWideBacklog<httplib::Server>;
using THttpsServer = TWideBacklog<httplib::SSLServer>;

}  // namespace

struct TdmQuillhost::TCors {
    std::optional<std::string> AllowedOrigin;
    bool PrivateNetwork = false;
    bool Refused = false;  // a refused host or origin gets no CORS header at all
};

struct TdmQuillhost::TListeners {
    std::unique_ptr<THttpServer> Http;
    std::unique_ptr<THttpsServer> Https;
    std::thread HttpThread;
    std::thread HttpsThread;
};

TdmQuillhost::TdmQuillhost(TQuillhostSettings settings, IServiceUi& ui,
                           TSignProcFactory signProcFactory, TClock clock,
                           std::unique_ptr<TOriginPolicy> origins)
    : FSettings(std::move(settings)),
      FUi(ui),
      FSignProcFactory(std::move(signProcFactory)),
      FClock(std::move(clock)),
      FOrigins(std::move(origins)),
      FKeyGate(ui, FSettings.PasswordFile) {
    FUi.SetForgetHandler([this] { FKeyGate.Forget(); });
    if (!FSignProcFactory)
        FSignProcFactory = [] { return NewSignProc(); };
    if (!FClock)
        FClock = [] { return std::chrono::steady_clock::now(); };
    if (!FOrigins) {
        FOrigins = std::make_unique<TOriginPolicy>(
            TOriginPolicy::DefaultSystemFile(), TOriginPolicy::DefaultUserFile(),
            [this](const std::string& origin) { return FUi.AskAllowOrigin(origin); });
    }
}

TdmQuillhost::~TdmQuillhost() {
    FUi.SetForgetHandler({});
    Stop();
    std::lock_guard lock(FSignLock);
    FSignProc.reset();
}

namespace {

TServiceRequest ToServiceRequest(const httplib::Request& req, int port, bool tls) {
    TServiceRequest r;
    r.Method = req.method;
    r.Target = req.target;
    if (req.has_header("Host"))
        r.Host = req.get_header_value("Host");
    if (req.has_header("Origin"))
        r.Origin = req.get_header_value("Origin");
    r.AsksPrivateNetwork =
        EqualsNoCase(req.get_header_value("Access-Control-Request-Private-Network"), "true");
    if (req.has_header("Content-Length")) {
        try {
            r.ContentLength = std::stoll(req.get_header_value("Content-Length"));
        } catch (...) {
            r.ContentLength = -1;
        }
    }
    r.LocalPort = port;
    r.Tls = tls;
    return r;
}

void Apply(const TServiceAnswer& answer, httplib::Response& res) {
    res.status = answer.Status;
    for (const auto& [name, value] : answer.Headers)
        if (name != "Content-Type")
            res.set_header(name, value);
    res.set_content(answer.Body, kContentType);
}

}  // namespace

bool TdmQuillhost::Start() {
    FListeners = std::make_unique<TListeners>();
    auto configure = [this](httplib::Server& server, const int* port, bool tls) {
        server.new_task_queue = [this] { return new TConnectionThreads(FSettings.MaxConnections); };
        // Not the library's default SO_REUSEPORT: a second copy must fail to bind, not share the
        // ports.
        server.set_socket_options([](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server.set_keep_alive_max_count(1);
        server.set_read_timeout(FSettings.ReadTimeout);
        server.set_write_timeout(FSettings.WriteTimeout);
        server.set_payload_max_length(FSettings.MaxBodyBytes);
        // Host and origin are checked, and every method but GET, POST and HEAD answered, before
        // the body is read.
        server.set_pre_routing_handler(
            [this, port, tls](const httplib::Request& req, httplib::Response& res) {
                tAllowedOrigin.reset();
                tAsksPrivateNetwork = false;
                tRefused = true;
                const TServiceRequest request = ToServiceRequest(req, *port, tls);
                std::optional<TServiceAnswer> refusal;
                const TCors cors = Admit(request, refusal);
                tAllowedOrigin = cors.AllowedOrigin;
                tAsksPrivateNetwork = cors.PrivateNetwork;
                tRefused = cors.Refused;
                if (!refusal && request.ContentLength.value_or(0) > 0) {
                    // A declared body is bounded and reserved before a byte of it is read.
                    const auto length = static_cast<std::size_t>(*request.ContentLength);
                    if (length > FSettings.MaxBodyBytes)
                        refusal = ListenerError(request, 413);
                    else if (!ReserveBodyBytes(length))
                        refusal = ListenerError(request, 503);
                }
                if (refusal) {
                    Apply(*refusal, res);
                    return httplib::Server::HandlerResponse::Handled;
                }
                return httplib::Server::HandlerResponse::Unhandled;
            });
        auto command = [this, port, tls](const httplib::Request& req, httplib::Response& res) {
            TServiceRequest request = ToServiceRequest(req, *port, tls);
            request.Body = req.body;
            const TCors cors{tAllowedOrigin, tAsksPrivateNetwork, false};
            Apply(Dispatch(request, cors), res);
        };
        server.Get(".*", command);
        // The body is taken through a content reader: the library would refuse form-encoded
        // bodies (as pages often label their JSON) above 8 KB otherwise. Its length is bounded
        // by the payload limit above.
        server.Post(".*", [this, port, tls](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
            TServiceRequest request = ToServiceRequest(req, *port, tls);
            bool overBudget = false;
            const bool complete = reader([&](const char* data, std::size_t length) {
                length = std::min(length, FSettings.MaxBodyBytes + 1 - request.Body.size());
                // A body without a declared length is reserved as it arrives.
                if (!request.ContentLength && !ReserveBodyBytes(length)) {
                    overBudget = true;
                    return false;
                }
                request.Body.append(data, length);
                return request.Body.size() <= FSettings.MaxBodyBytes;
            });
            if (request.Body.size() > FSettings.MaxBodyBytes || overBudget) {
                Apply(ListenerError(request, overBudget ? 503 : 413), res);
                return;
            }
            if (!complete) {
                // The library says why (413 for a declared length above the limit).
                Apply(ListenerError(request, res.status >= 400 ? res.status : 400), res);
                return;
            }
            const TCors cors{tAllowedOrigin, tAsksPrivateNetwork, false};
            Apply(Dispatch(request, cors), res);
        });
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [this, port, tls](const httplib::Request& req, httplib::Response& res) {
                if (!res.body.empty())
                    return httplib::Server::HandlerResponse::Unhandled;
                Apply(ListenerError(ToServiceRequest(req, *port, tls), res.status), res);
                return httplib::Server::HandlerResponse::Handled;
            }));
    };

    FListeners->Http = std::make_unique<THttpServer>();
    configure(*FListeners->Http, &FHttpPort, false);
    const auto bind = [](httplib::Server& server, int wanted) {
        if (wanted == 0)
            return server.bind_to_any_port("127.0.0.1");
        return server.bind_to_port("127.0.0.1", wanted) ? wanted : -1;
    };
    FHttpPort = bind(*FListeners->Http, FSettings.HttpPort);
    if (FHttpPort <= 0) {
        FListeners.reset();
        FHttpPort = 0;
        return false;
    }

    std::string tlsProblem;
    if (!FileExists(FSettings.CertFile) || !FileExists(FSettings.KeyFile)) {
        tlsProblem = "no TLS certificate (" + FSettings.CertFile + ", " + FSettings.KeyFile + ")";
    } else {
        const std::string cert = FSettings.CertFile, key = FSettings.KeyFile;
        auto https = std::make_unique<THttpsServer>([cert, key](SSL_CTX& ctx) {
            SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
            SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
            SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
            return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
                   SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                   SSL_CTX_check_private_key(&ctx) == 1;
        });
        if (!https->is_valid()) {
            tlsProblem = "the TLS certificate or key cannot be loaded (" + cert + ", " + key + ")";
        } else {
            configure(*https, &FHttpsPort, true);
            FHttpsPort = bind(*https, FSettings.HttpsPort);
            if (FHttpsPort <= 0) {
                FHttpsPort = 0;
                FListeners.reset();
                FHttpPort = 0;
                return false;
            }
            FListeners->Https = std::move(https);
        }
    }

    FListeners->Http->WidenBacklog();
    FListeners->HttpThread = std::thread([s = FListeners->Http.get()] { s->listen_after_bind(); });
    if (FListeners->Https) {
        FListeners->Https->WidenBacklog();
        FListeners->HttpsThread =
            std::thread([s = FListeners->Https.get()] { s->listen_after_bind(); });
    }
    if (!tlsProblem.empty()) {
        GetLogger()->WriteLine(FormatLocalDateTime(std::chrono::system_clock::now()) +
                               " Plain HTTP only: " + tlsProblem);
    }
    WritePortsFile();
    return true;
}

void TdmQuillhost::Stop() {
    if (!FListeners)
        return;
    if (FListeners->Http)
        FListeners->Http->stop();
    if (FListeners->Https)
        FListeners->Https->stop();
    if (FListeners->HttpThread.joinable())
        FListeners->HttpThread.join();
    if (FListeners->HttpsThread.joinable())
        FListeners->HttpsThread.join();
    FListeners.reset();
}

void TdmQuillhost::WritePortsFile() {
    try {
        std::string file = FSettings.PortsFile;
        if (file.empty())
            file = UserRuntimeFolder() + "/quillhost.ports";
        std::string text = "http=" + std::to_string(FHttpPort) + "\n";
        if (FHttpsPort > 0)
            text += "https=" + std::to_string(FHttpsPort) + "\n";
        WriteFileAtomic(file, text, 0600);
    } catch (...) {
        // Only tests and tools read the file; the service runs without it.
    }
}

bool TdmQuillhost::ReserveBodyBytes(std::size_t count) {
    const std::size_t before = FBodyBytesInFlight.fetch_add(count);
    if (before + count > FSettings.MaxBodyBytesInFlight) {
        FBodyBytesInFlight.fetch_sub(count);
        return false;
    }
    tBodyBudget = &FBodyBytesInFlight;
    tReservedBodyBytes += count;
    return true;
}

void TdmQuillhost::Tick() {
    {
        std::lock_guard lock(FTimerLock);
        if (!FRebutDeadline || FClock() < *FRebutDeadline)
            return;
    }
    // A Sign request holding the object is finishing; the next tick tries again.
    std::unique_lock signLock(FSignLock, std::try_to_lock);
    if (!signLock.owns_lock())
        return;
    std::lock_guard lock(FTimerLock);
    if (!FRebutDeadline || FClock() < *FRebutDeadline)
        return;
    FRebutDeadline.reset();
    FSignProc.reset();
}

bool TdmQuillhost::HasSignProc() {
    std::lock_guard lock(FSignLock);
    return FSignProc != nullptr;
}

TSignProcLease TdmQuillhost::GetSignProc(const std::string& params) {
    TSignProcLease lease{std::unique_lock(FSignLock), nullptr};
    if (!FSignProc)
        FSignProc = FSignProcFactory();
    ApplySignParams(*FSignProc, SplitNameValueList(params));
    {
        std::lock_guard lock(FTimerLock);
        FRebutDeadline = FClock() + FSettings.IdleRelease;
    }
    FUi.Wake();
    lease.SignProc = FSignProc;
    return lease;
}

std::string TdmQuillhost::RequestOrigin() {
    return tRequestOrigin;
}

ILoggerPtr TdmQuillhost::GetLogger() {
    return FLog.GetLogger(std::chrono::system_clock::now());
}

void TdmQuillhost::AddHeaders(TServiceAnswer& answer, const TCors& cors) const {
    answer.Headers.emplace_back("Content-Type", kContentType);
    answer.Headers.emplace_back("Cache-Control", "no-cache");
    if (!cors.Refused) {
        if (cors.AllowedOrigin)
            answer.Headers.emplace_back("Access-Control-Allow-Origin", *cors.AllowedOrigin);
        answer.Headers.emplace_back("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
        answer.Headers.emplace_back("Access-Control-Allow-Headers",
                                    "X-Requested-With, X-Requested-Sign, Content-Type");
        answer.Headers.emplace_back("Access-Control-Max-Age", "86400");
        if (cors.AllowedOrigin && cors.PrivateNetwork)
            answer.Headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    }
    answer.Headers.emplace_back("Vary", "Origin");
}

TServiceAnswer TdmQuillhost::ErrorAnswer(int status, const TCors& cors, std::uint32_t code,
                                         const std::string& message, const std::string& fullText) {
    TServiceAnswer answer;
    answer.Status = status;
    AddHeaders(answer, cors);
    answer.Body = MakeErrorAnswer(code, message);
    const ILoggerPtr log = GetLogger();
    log->WriteLine(FormatLocalDateTime(std::chrono::system_clock::now()) + " ERROR");
    log->WriteLine(fullText);
    return answer;
}

namespace {

// The Host header names the loopback address with the listening port.
bool IsLoopbackHost(const std::optional<std::string>& host, int port, bool tls) {
    if (!host)
        return false;
    std::string_view h(*host);
    std::string_view name = h;
    std::string_view portText;
    if (h.starts_with("[")) {
        const std::size_t close = h.find(']');
        if (close == std::string_view::npos)
            return false;
        name = h.substr(0, close + 1);
        if (close + 1 < h.size()) {
            if (h[close + 1] != ':')
                return false;
            portText = h.substr(close + 2);
        }
    } else if (const std::size_t colon = h.find(':'); colon != std::string_view::npos) {
        name = h.substr(0, colon);
        portText = h.substr(colon + 1);
    }
    if (!(name == "127.0.0.1" || EqualsNoCase(name, "localhost") || name == "[::1]"))
        return false;
    const std::string expected = std::to_string(port);
    if (portText.empty())
        return port == (tls ? 443 : 80);
    return portText == expected;
}

}  // namespace

TdmQuillhost::TCors TdmQuillhost::Admit(const TServiceRequest& request,
                                        std::optional<TServiceAnswer>& refusal) {
    TCors cors;
    cors.Refused = true;
    if (!IsLoopbackHost(request.Host, request.LocalPort, request.Tls)) {
        refusal =
            ErrorAnswer(403, cors, kNoOsErrorCode, "Запрос отклонён: адрес сервиса указан неверно",
                        "Refused: Host header \"" + request.Host.value_or("") + "\"");
        return cors;
    }
    if (request.Origin) {
        if (!FOrigins->IsAllowed(*request.Origin)) {
            refusal = ErrorAnswer(403, cors, kNoOsErrorCode,
                                  "Сайт " + *request.Origin + " не допущен к сервису ЭП",
                                  "Refused: Origin \"" + *request.Origin + "\"");
            return cors;
        }
        cors.AllowedOrigin = request.Origin;
        cors.PrivateNetwork = request.AsksPrivateNetwork;
    }
    cors.Refused = false;
    const std::string& m = request.Method;
    if (m != "GET" && m != "POST" && m != "HEAD") {
        TServiceAnswer answer;
        AddHeaders(answer, cors);
        answer.Body = MakeResult("Ok");
        refusal = std::move(answer);
    }
    return cors;
}

TServiceAnswer TdmQuillhost::Dispatch(const TServiceRequest& request, const TCors& cors) {
    TServiceAnswer answer;
    AddHeaders(answer, cors);
    const std::string act = ActOf(request.Target);
    tRequestOrigin = request.Origin.value_or("");
    try {
        GetLogger()->WriteLine(FormatLocalDateTime(std::chrono::system_clock::now()) + " >> " +
                               act);
        const auto withoutBody = [&](std::string (*method)(IQuillhostCallBack&)) {
            answer.Body = method(*this);
        };
        const auto withBody = [&](std::string (*method)(IQuillhostCallBack&, const TJson&)) {
            if (request.ContentLength.value_or(0) > 0 && !request.Body.empty()) {
                const TJson json = TJson::parse(request.Body);
                answer.Body = method(*this, json);
            }
        };
        if (act == "Sign") {
            withBody(ServSign);
        } else if (act == "test") {
            withoutBody(ServTest);
        } else if (act == "getSystemCertificates") {
            withoutBody(ServGetSystemCertificates);
        } else if (act == "GenerateKeys") {
            withBody(ServGenerateKeys);
        } else if (act == "ReGenerateKeys") {
            withBody(ServReGenerateKeys);
        } else if (act == "GetVersion") {
            withoutBody(ServGetVersion);
        } else {
            answer.Body = MakeResult("Ok");
        }
        return answer;
    } catch (const EKeyUseRefused& e) {
        return ErrorAnswer(200, cors, e.Code(), e.Message(), e.Message());
    } catch (const EOSError& e) {
        return ErrorAnswer(200, cors, static_cast<std::uint32_t>(e.ErrorCode()), e.Message(),
                           e.Message());
    } catch (const ECryptoProvException& e) {
        return ErrorAnswer(200, cors, kNoOsErrorCode, e.Message(), e.FullText());
    } catch (const std::exception& e) {
        return ErrorAnswer(200, cors, kNoOsErrorCode, e.what(), e.what());
    } catch (...) {
        return ErrorAnswer(200, cors, kNoOsErrorCode, "Unknown error", "Unknown error");
    }
}

TServiceAnswer TdmQuillhost::HandleRequest(const TServiceRequest& request) {
    std::optional<TServiceAnswer> refusal;
    const TCors cors = Admit(request, refusal);
    if (refusal)
        return *refusal;
    return Dispatch(request, cors);
}

TServiceAnswer TdmQuillhost::ListenerError(const TServiceRequest&, int status) {
    TCors cors;
    cors.AllowedOrigin = tAllowedOrigin;
    cors.PrivateNetwork = tAsksPrivateNetwork;
    cors.Refused = tRefused;
    std::string message = "Неверный запрос (HTTP " + std::to_string(status) + ")";
    if (status == 413)
        message = "Тело запроса больше " + std::to_string(FSettings.MaxBodyBytes) + " байт";
    if (status == 503)
        message = "Сервис ЭП занят другими запросами, повторите запрос позже";
    return ErrorAnswer(status, cors, kNoOsErrorCode, message, message);
}

}  // namespace velm

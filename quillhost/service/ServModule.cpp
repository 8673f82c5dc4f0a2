/*
 * Serves the signing service's HTTP interface: `Start` binds a plain HTTP port and, when a TLS
 * certificate and key load, an HTTPS port, both sharing one body budget and handing each
 * connection to `Serve`. `Serve` reads the head, refuses peers of another user, admits the request
 * by its Host, Origin and Sec-Fetch-Site through `Admit`, reads the body, and lets `Dispatch`
 * route the act to the service methods, turning every exception into an error answer. The cached
 * signing object is shared under `FSignLock`, and its idle deadline under `FTimerLock`.
 * `GetSignProc` lends the object and restarts the deadline, and `Tick` drops the object once the
 * deadline passes.
 */
#include "quillhost/service/ServModule.h"

#include <unistd.h>

#include <algorithm>

#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/TextCase.h"
#include "quillhost/crypto/NCryptoCertReq.h"
#include "quillhost/crypto/NCryptoQarnLib.h"
#include "quillhost/service/ServUtils.h"

namespace velm {

namespace {

constexpr char kContentType[] = "application/json; charset=\"utf-8\"";
// The error code of every answer whose failure carries no OS error code; it is the largest 32-bit
// unsigned value.
constexpr std::uint32_t kNoOsErrorCode = 4294967295u;

// The origin of the request being dispatched on this thread (empty: none).
thread_local std::string tRequestOrigin;

// What one request may put into the log: the act name, and every other text taken from it.
constexpr std::size_t kLogActBytes = 200;
constexpr std::size_t kLogTextBytes = 4000;

}  // namespace

// Filled by `Admit` and read by `AddHeaders`. `Refused` starts true wherever a TCors is made, so
// an answer written before admission carries no CORS header.
struct TdmQuillhost::TCors {
    std::optional<std::string> AllowedOrigin;
    bool PrivateNetwork = false;
    bool Refused = false;  // a refused host or origin gets no CORS header at all
};

// Missing collaborators get defaults: the library's signing object, the steady clock, and an
// origin policy read from the system and user files that asks the user about unknown origins.
TdmQuillhost::TdmQuillhost(TQuillhostSettings settings, IServiceUi& ui,
                           TSignProcFactory signProcFactory, TClock clock,
                           std::unique_ptr<TOriginPolicy> origins)
    : FSettings(std::move(settings)),
      FUi(ui),
      FSignProcFactory(std::move(signProcFactory)),
      FClock(std::move(clock)),
      FOrigins(std::move(origins)),
      FLog(FSettings.LogMaxBytes),
      FKeyGate(ui, FSettings.PasswordFile) {
    // The UI may ask to forget the user's key answers. The handler captures `this`, so the
    // destructor clears it first.
    FUi.SetForgetHandler([this] { FKeyGate.Forget(); });
    if (!FSignProcFactory)
        FSignProcFactory = [] { return NewSignProc(); };
    if (!FClock)
        FClock = [] { return std::chrono::steady_clock::now(); };
    if (!FOrigins) {
        FOrigins = std::make_unique<TOriginPolicy>(
            TOriginPolicy::DefaultSystemFile(), TOriginPolicy::DefaultUserFile(),
            [this](const std::string& origin) { return FUi.AskAllowOrigin(origin); },
            FSettings.MaxPendingQuestions);
    }
}

// The order matters. The UI loses its handler into this object, the servers stop so no request
// thread can still hold a lease, and only then is the signing object released under its lock.
TdmQuillhost::~TdmQuillhost() {
    FUi.SetForgetHandler({});
    Stop();
    std::lock_guard lock(FSignLock);
    FSignProc.reset();
}

// Every bind happens before any server starts, so a failed bind leaves nothing running. Any
// failure resets both servers and both ports. HTTPS is skipped, with the reason logged, when the
// certificate or key file is missing or the TLS context cannot be built.
TdmQuillhost::TStart TdmQuillhost::Start(std::string& failure) {
    http::TLimits limits;
    limits.HeadTimeout = FSettings.HeadTimeout;
    limits.BodyTimeout = FSettings.BodyTimeout;
    limits.WriteTimeout = FSettings.WriteTimeout;
    limits.MaxBodyBytes = FSettings.MaxBodyBytes;
    limits.MaxConnections = FSettings.MaxConnections;
    const auto serve = [this](http::TConnection& connection) { Serve(connection); };
    // Both ports take their bodies from one budget.
    const auto budget = std::make_shared<http::TBodyBudget>(FSettings.MaxBodyBytesInFlight);
    // `FHeldPort` keeps the port only when another process holds it (`PortHeld`); any other
    // failure clears it to 0.
    const auto fail = [&](http::TBindResult result, int port) {
        FHttp.reset();
        FHttps.reset();
        FHttpPort = FHttpsPort = 0;
        FHeldPort = result == http::TBindResult::PortHeld ? port : 0;
        return result == http::TBindResult::PortHeld ? TStart::PortHeld : TStart::Failed;
    };
    FHttp = std::make_unique<http::TServer>(limits, budget, serve);
    // Bind reports the port it bound into `FHttpPort`, which the ports file later records.
    if (const auto r = FHttp->Bind(FSettings.HttpPort, nullptr, FHttpPort, failure);
        r != http::TBindResult::Bound)
        return fail(r, FSettings.HttpPort);

    std::string tlsProblem;
    if (!FileExists(FSettings.CertFile) || !FileExists(FSettings.KeyFile)) {
        tlsProblem = "no TLS certificate (" + FSettings.CertFile + ", " + FSettings.KeyFile + ")";
    } else {
        FTls = http::NewServerTlsContext(FSettings.CertFile, FSettings.KeyFile, tlsProblem);
    }
    if (FTls) {
        FHttps = std::make_unique<http::TServer>(limits, budget, serve);
        if (const auto r = FHttps->Bind(FSettings.HttpsPort, FTls.get(), FHttpsPort, failure);
            r != http::TBindResult::Bound)
            return fail(r, FSettings.HttpsPort);
    }
    FHttp->Start();
    if (FHttps)
        FHttps->Start();
    // A nonempty `tlsProblem` means HTTPS was not set up; the service still starts, on plain HTTP
    // alone.
    if (!tlsProblem.empty()) {
        WriteStampedLine(*GetLogger(), "Plain HTTP only: " + LogSafe(tlsProblem, kLogTextBytes));
    }
    WritePortsFile();
    return TStart::Started;
}

void TdmQuillhost::Stop() {
    if (FHttp)
        FHttp->Stop();
    if (FHttps)
        FHttps->Stop();
    FHttp.reset();
    FHttps.reset();
}

bool TdmQuillhost::ListensOnIpv6() const {
    return FHttp && FHttp->ListensOnIpv6();
}

// With ports 8080 and 8443 the file reads "http=8080\nhttps=8443\n". The https line is written
// only when an HTTPS port was bound. The file is written atomically with mode 0600.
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

// The first check under `FTimerLock` alone skips the common case cheaply. `try_to_lock` keeps the
// timer from waiting on a Sign request. The check is repeated because `GetSignProc` may have moved
// the deadline in between. `FSignLock` is always taken before `FTimerLock`, as in `GetSignProc`,
// so the two never deadlock.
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
    // Once the object is dropped, the next `GetSignProc` builds a fresh one through the factory.
    FRebutDeadline.reset();
    FSignProc.reset();
}

bool TdmQuillhost::HasSignProc() {
    std::lock_guard lock(FSignLock);
    return FSignProc != nullptr;
}

// The lease owns `FSignLock` from its first line, so the object is created, configured and handed
// out to one request at a time. The lock stays held until the caller destroys the lease. The
// parameters are applied on every call, and the idle deadline becomes now plus `IdleRelease`.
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

// Reads the thread-local value that `Dispatch` set on this thread; outside a dispatch it holds
// that thread's last origin.
std::string TdmQuillhost::RequestOrigin() {
    return tRequestOrigin;
}

ILoggerPtr TdmQuillhost::GetLogger() {
    return FLog.GetLogger(std::chrono::system_clock::now());
}

// A refused request still gets Content-Type, Cache-Control and Vary, but no CORS header.
// Allow-Origin names only an admitted origin, and the private-network permission is granted only
// together with it.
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

// `message` goes to the client in the answer body, while `fullText` goes only to the log, cut to
// `kLogTextBytes`. Method failures use status 200 and carry the failure in the body.
TServiceAnswer TdmQuillhost::ErrorAnswer(int status, const TCors& cors, std::uint32_t code,
                                         const std::string& message, const std::string& fullText) {
    TServiceAnswer answer;
    answer.Status = status;
    AddHeaders(answer, cors);
    answer.Body = MakeErrorAnswer(code, message);
    // One line each: the text may carry what the request sent.
    const ILoggerPtr log = GetLogger();
    WriteStampedLine(*log, "ERROR");
    log->WriteLine(LogSafe(fullText, kLogTextBytes));
    return answer;
}

namespace {

// The Host header names the loopback address with the listening port.
bool IsLoopbackHost(const std::optional<std::string>& host, int port, bool tls) {
    // With listening port 8080, "localhost:8080" and "[::1]:8080" pass, while "localhost:08080"
    // fails because the port is compared as text. A bare "localhost" passes only when the port is
    // 80 plain or 443 with TLS.
    if (!host)
        return false;
    std::string_view h(*host);
    std::string_view name = h;
    std::string_view portText;
    if (h.starts_with("[")) {
        const std::size_t close = h.find(']');
        if (close == std::string_view::npos)
            return false;
        // The brackets stay in `name`, so it is compared with "[::1]" as written. Anything after
        // ']' other than ':' refuses the host.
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
    // Only "localhost" is compared without regard to case; the addresses must match exactly.
    if (!(name == "127.0.0.1" || EqualsNoCase(name, "localhost") || name == "[::1]"))
        return false;
    const std::string expected = std::to_string(port);
    if (portText.empty())
        return port == (tls ? 443 : 80);
    return portText == expected;
}

}  // namespace

// The checks run in a fixed order: Host first, then the origin policy when an Origin is sent, then
// Sec-Fetch-Site when none is sent. A request without Origin whose Sec-Fetch-Site is absent or
// names neither cross-site nor same-site is admitted. Methods other than GET, POST and HEAD, such
// as a preflight OPTIONS, get an "Ok" answer with CORS headers instead of a dispatch.
TdmQuillhost::TCors TdmQuillhost::Admit(const TServiceRequest& request,
                                        std::optional<TServiceAnswer>& refusal) {
    TCors cors;
    // Refusals below are built while this is true, so a 403 never carries CORS permission.
    cors.Refused = true;
    if (!IsLoopbackHost(request.Host, request.LocalPort, request.Tls)) {
        refusal =
            ErrorAnswer(403, cors, kNoOsErrorCode, "Запрос отклонён: адрес сервиса указан неверно",
                        "Refused: Host header \"" + request.Host.value_or("") + "\"");
        return cors;
    }
    if (request.Origin) {
        const TOriginDecision decision = FOrigins->Decide(*request.Origin);
        if (decision != TOriginDecision::Allowed) {
            std::string why = "Refused: Origin \"" + *request.Origin + "\"";
            // `Busy` means the policy refused without putting the question to the user.
            if (decision == TOriginDecision::Busy)
                why += " without asking: too many questions are waiting for the user";
            refusal = ErrorAnswer(403, cors, kNoOsErrorCode,
                                  "Сайт " + *request.Origin + " не допущен к сервису ЭП", why);
            return cors;
        }
        cors.AllowedOrigin = request.Origin;
        cors.PrivateNetwork = request.AsksPrivateNetwork;
    } else if (request.SecFetchSite &&
               (*request.SecFetchSite == "cross-site" || *request.SecFetchSite == "same-site")) {
        // A browser's request of another page without an Origin (an image, a script, a no-cors
        // fetch): the page is unknown, so it is refused like an unknown origin.
        refusal =
            ErrorAnswer(403, cors, kNoOsErrorCode, "Запрос другого сайта не допущен к сервису ЭП",
                        "Refused: Sec-Fetch-Site \"" + *request.SecFetchSite + "\" without Origin");
        return cors;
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

namespace {}  // namespace

// The act decides the method, and an unknown act answers "Ok". A command that takes a body but
// comes without one leaves the body as `AddHeaders` left it. Each exception type keeps its own
// error code, and `catch (...)` makes sure no failure escapes to the connection.
TServiceAnswer TdmQuillhost::Dispatch(TServiceRequest request, const TCors& cors) {
    TServiceAnswer answer;
    AddHeaders(answer, cors);
    const std::string act = ActOf(request.Target);
    // Set before any method runs, so `RequestOrigin` answers for this request even on a thread
    // that served others before it.
    tRequestOrigin = request.Origin.value_or("");
    try {
        WriteStampedLine(*GetLogger(), ">> " + LogSafe(act, kLogActBytes));
        const auto withoutBody = [&](std::string (*method)(IQuillhostCallBack&)) {
            answer.Body = method(*this);
        };
        const auto withBody = [&](std::string (*method)(IQuillhostCallBack&, const TJson&)) {
            if (request.ContentLength.value_or(0) > 0 && !request.Body.empty()) {
                const TJson json = ParseRequestJson(request.Body.View());
                // The parsed object holds what the method needs: the raw body goes now.
                request.Body.Clear();
                answer.Body = method(*this, json);
            }
        };
        // The rate limit is counted per origin before the body is parsed, so a refused key request
        // costs no parsing.
        const auto keyRequest = [&](std::string (*method)(IQuillhostCallBack&, const TJson&)) {
            if (!TakeKeyRequest(request.Origin.value_or(""))) {
                answer = ErrorAnswer(429, cors, kNoOsErrorCode,
                                     "Слишком много запросов на создание ключей, повторите позже",
                                     "Refused: more than " +
                                         std::to_string(FSettings.KeyRequestsPerMinute) +
                                         " key requests in a minute");
                return;
            }
            withBody(method);
        };
        if (act == "Sign") {
            if (request.ContentLength.value_or(0) > 0 && !request.Body.empty()) {
                // The parsed request holds what Sign needs, and of the raw body at most the
                // document it keeps out of the parsers: the rest goes now, not after the request
                // has waited for the user and the signing object.
                TRequestText text(std::move(request.Body));
                answer.Body = ServSign(*this, text);
            }
        } else if (act == "test") {
            withoutBody(ServTest);
        } else if (act == "getSystemCertificates") {
            withoutBody(ServGetSystemCertificates);
        } else if (act == "GenerateKeys") {
            keyRequest(ServGenerateKeys);
        } else if (act == "ReGenerateKeys") {
            keyRequest(ServReGenerateKeys);
        } else if (act == "GetVersion") {
            withoutBody(ServGetVersion);
        } else {
            answer.Body = MakeResult("Ok");
        }
        return answer;
    } catch (const EKeyUseRefused& e) {
        return ErrorAnswer(200, cors, e.Code(), e.Message(), e.Message());
    } catch (const EOSError& e) {
        // The OS code is narrowed to 32 bits for the answer.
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

// For a request already read in full: the same admission and dispatch as `Serve`, but without the
// peer check or body reading.
TServiceAnswer TdmQuillhost::HandleRequest(TServiceRequest request) {
    std::optional<TServiceAnswer> refusal;
    const TCors cors = Admit(request, refusal);
    if (refusal)
        return *refusal;
    return Dispatch(std::move(request), cors);
}

// A 413 names the body limit in bytes, a 503 asks the client to retry, and every other status gets
// the generic text.
TServiceAnswer TdmQuillhost::ListenerError(int status, const TCors& cors) {
    std::string message = "Неверный запрос (HTTP " + std::to_string(status) + ")";
    if (status == 413)
        message = "Тело запроса больше " + std::to_string(FSettings.MaxBodyBytes) + " байт";
    if (status == 503)
        message = "Сервис ЭП занят другими запросами, повторите запрос позже";
    return ErrorAnswer(status, cors, kNoOsErrorCode, message, message);
}

// A peer with no known uid is refused. Root is served only when `AllowRoot` is set.
bool TdmQuillhost::PeerAllowed(std::optional<uid_t> uid) const {
    return uid && (*uid == ::geteuid() || (*uid == 0 && FSettings.AllowRoot));
}

// Keeps a sliding one-minute window per origin, and a refused request is not recorded. With a
// limit of 3, requests at 0 s, 10 s and 20 s pass and one at 30 s fails. At 61 s the 0 s entry has
// aged out and the request passes. Requests without an Origin share the empty-string entry.
bool TdmQuillhost::TakeKeyRequest(const std::string& origin) {
    const auto now = FClock();
    std::lock_guard lock(FKeyRequestsLock);
    // Origins without a request in the last minute are forgotten, so the map stays small.
    std::erase_if(FKeyRequests, [&](const auto& entry) {
        // An entry can be empty when the limit is 0: the entry is created, and the refusal adds
        // nothing to it.
        return entry.second.empty() || now - entry.second.back() >= std::chrono::minutes(1);
    });
    auto& times = FKeyRequests[origin];
    while (!times.empty() && now - times.front() >= std::chrono::minutes(1))
        times.pop_front();
    if (times.size() >= FSettings.KeyRequestsPerMinute)
        return false;
    times.push_back(now);
    return true;
}

// Takes the text after the first "keyContainer=" up to the next ';'. For "...keyContainer=abc;x"
// that is "abc". Without a ';', `find` returns npos and `substr` takes the rest of the body. A
// failed removal is logged, never thrown.
void TdmQuillhost::RemoveUndeliveredKey(const std::string& answerBody) {
    static constexpr std::string_view kMarker = "keyContainer=";
    const std::size_t at = answerBody.find(kMarker);
    if (at == std::string::npos)
        return;
    const std::size_t begin = at + kMarker.size();
    const std::string container = answerBody.substr(begin, answerBody.find(';', begin) - begin);
    bool removed = false;
    try {
        removed = RemoveRequestKeyContainer(container);
    } catch (...) {
        // Reported below as not removed.
    }
    WriteStampedLine(*GetLogger(), "The answer with key container " +
                                       LogSafe(container, kLogActBytes) +
                                       " did not reach the client; the container " +
                                       (removed ? "was removed" : "could not be removed"));
}

namespace {

// The request as the dispatcher sees it; 0, or 400 when a field that decides about the request
// is given twice.
int ToServiceRequest(const http::THead& head, TServiceRequest& r) {
    // A field sent twice is refused with 400, so each check below reads the only value the client
    // sent.
    for (const char* name :
         {"Host", "Origin", "Sec-Fetch-Site", "Access-Control-Request-Private-Network"})
        if (head.Values(name).size() > 1)
            return 400;
    r.Method = head.Method;
    r.Target = head.Target;
    r.Host = head.Value("Host");
    r.Origin = head.Value("Origin");
    r.SecFetchSite = head.Value("Sec-Fetch-Site");
    r.AsksPrivateNetwork =
        EqualsNoCase(head.Value("Access-Control-Request-Private-Network").value_or(""), "true");
    return 0;
}

}  // namespace

// The steps run in order: read the head, check the peer's uid, admit, then read the body. A
// refused request is answered before its body is read. `cors` stays refused until `Admit`
// succeeds, so early errors carry no CORS header.
void TdmQuillhost::Serve(http::TConnection& connection) {
    TServiceRequest request;
    request.LocalPort = connection.LocalPort();
    request.Tls = connection.Tls();
    TCors cors;
    cors.Refused = true;
    http::THead head;
    bool requestRead = false;  // the head and the body are in: nothing of the request is left
    // True when the whole answer went out. How the connection closes after it says nothing
    // about that: a client that has read the answer may still reset the connection (over TLS it
    // leaves the closing alert unread), and a key container must not go for that.
    const auto send = [&](const TServiceAnswer& answer) {
        // A peer already gone, or a write that fails, counts as undelivered.
        if (connection.PeerGone() || !connection.WriteAnswer(answer.Status, answer.Headers,
                                                             answer.Body, head.Method == "HEAD"))
            return false;
        connection.Finish(requestRead);
        return true;
    };
    int status = connection.ReadHead(head);
    if (status == http::kGone)
        return;
    if (status == 0)
        status = ToServiceRequest(head, request);
    if (status != 0) {
        send(ListenerError(status, cors));
        return;
    }
    if (!PeerAllowed(connection.PeerUid())) {
        // Nothing of the request goes into the log: it is somebody else's.
        const std::string who = connection.PeerUid()
                                    ? "user " + std::to_string(*connection.PeerUid())
                                    : "an unknown user";
        send(ErrorAnswer(403, cors, kNoOsErrorCode,
                         "Сервис ЭП обслуживает только своего пользователя",
                         "Refused: a connection of " + who + " (this service serves user " +
                             std::to_string(::geteuid()) + ")"));
        return;
    }
    std::optional<TServiceAnswer> refusal;
    cors = Admit(request, refusal);
    if (refusal) {
        send(*refusal);
        return;
    }
    // When the client waits for 100-continue and that cannot be written, the connection is given
    // up silently.
    if (EqualsNoCase(head.Value("Expect").value_or(""), "100-continue") &&
        !connection.WriteContinue())
        return;
    status = connection.ReadBody(head, request.Body);
    if (status == http::kGone)
        return;
    if (status != 0) {
        send(ListenerError(status, cors));
        return;
    }
    requestRead = true;
    connection.MarkRunning();
    // `Dispatch` gates body commands on `ContentLength`, so it is set from the bytes actually
    // read.
    if (!request.Body.empty())
        request.ContentLength = static_cast<long long>(request.Body.size());
    // The act is taken before the request is moved into `Dispatch`, since it is needed after the
    // answer is sent.
    const std::string act = ActOf(request.Target);
    const TServiceAnswer answer = Dispatch(std::move(request), cors);
    // The body is gone with the request: its bytes are free for others before the answer leaves,
    // so a client that has its answer finds them free.
    connection.GiveBackBody();
    // Only the key commands clean up, removing the container named in an answer that never reached
    // the client.
    if (!send(answer)) {
        if (act == "GenerateKeys" || act == "ReGenerateKeys")
            RemoveUndeliveredKey(answer.Body);
    }
}

}  // namespace velm

// The data module of the signing service: the two loopback listeners (plain HTTP and TLS), the
// dispatch of the `act` commands to the service methods, the headers of every answer, the
// pre-flight answer, the error answer, the per-request log line and the cached signing object
// with its idle release.
//
// Safe forms on top of the wire format:
//   - only the user who runs the service is served: a connection whose client socket belongs to
//     another user (root included, unless AllowRoot is set) is refused before any command;
//   - a request is served only when its Host header names the loopback address with the
//     listening port (against DNS rebinding);
//   - a request that carries an Origin header only when that origin is allowed (see
//     ServOrigins.h; the header's bytes as sent); allowed origins get their own origin back in
//     "Access-Control-Allow-Origin". A request without Origin that a browser marks as coming
//     from another site ("Sec-Fetch-Site: cross-site" or "same-site") is refused like an unknown
//     origin: only local programs send neither;
//   - key requests (GenerateKeys, ReGenerateKeys) are limited per origin and minute; a key
//     container whose request's answer could not be delivered is removed again;
//   - heads, bodies and slow clients are bounded by the listener (ServHttp.h).
//
// Threads: every connection has its own server thread, which runs the request's command. `Tick`
// belongs to the main thread (the user interface's loop calls it); it releases the signing
// object once it has been idle for the configured interval. The cached object is guarded by one
// lock, held by a Sign request from `GetSignProc` to its last signature and by the release.
// `Start`, `Stop` and the destructor are called from the main thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillhost/service/NLibLogger.h"
#include "quillhost/service/ServHttp.h"
#include "quillhost/service/ServMethods.h"
#include "quillhost/service/ServOrigins.h"
#include "quillhost/service/ServSettings.h"
#include "quillhost/service/ServUi.h"

namespace velm {

// A request as the dispatcher sees it (no socket types).
struct TServiceRequest {
    std::string Method;
    std::string Target;  // path and query as sent
    std::optional<std::string> Host;
    std::optional<std::string> Origin;
    std::optional<std::string> SecFetchSite;
    bool AsksPrivateNetwork = false;  // "Access-Control-Request-Private-Network: true"
    std::optional<long long> ContentLength;
    http::TBody Body;
    int LocalPort = 0;
    bool Tls = false;
};

struct TServiceAnswer {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
};

class TdmQuillhost : public IQuillhostCallBack {
  public:
    using TSignProcFactory = std::function<ICryptoSignProcPtr()>;
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // `signProcFactory` defaults to NewSignProc, `clock` to the steady clock; `origins` to the
    // default lists with questions through `ui`.
    TdmQuillhost(TQuillhostSettings settings, IServiceUi& ui, TSignProcFactory signProcFactory = {},
                 TClock clock = {}, std::unique_ptr<TOriginPolicy> origins = {});
    ~TdmQuillhost() override;
    TdmQuillhost(const TdmQuillhost&) = delete;
    TdmQuillhost& operator=(const TdmQuillhost&) = delete;

    enum class TStart { Started, PortHeld, Failed };
    // Binds the ports on 127.0.0.1 and ::1 and starts listening; writes the bound ports to the
    // ports file. PortHeld when a port is taken by another program (with `failure` naming the
    // port), Failed for any other failure. TLS is left out, with a log line, when its certificate
    // or key cannot be loaded.
    TStart Start(std::string& failure);
    // The port that was held, after PortHeld.
    int HeldPort() const { return FHeldPort; }
    // Stops listening and waits for the connection threads.
    void Stop();
    int BoundHttpPort() const { return FHttpPort; }
    int BoundHttpsPort() const { return FHttpsPort; }
    bool ListensOnIpv6() const;

    // The main thread's timer work: releases the signing object when idle long enough.
    void Tick();
    bool HasSignProc();

    TSignProcLease GetSignProc(const std::string& params) override;
    ILoggerPtr GetLogger() override;
    TKeyGate& KeyGate() override { return FKeyGate; }
    std::string RequestOrigin() override;

    // The handling of one request once it has been read (no peer check: the listener does it).
    TServiceAnswer HandleRequest(TServiceRequest request);

  private:
    struct TCors;
    TCors Admit(const TServiceRequest& request, std::optional<TServiceAnswer>& refusal);
    TServiceAnswer Dispatch(TServiceRequest request, const TCors& cors);
    TServiceAnswer ErrorAnswer(int status, const TCors& cors, std::uint32_t code,
                               const std::string& message, const std::string& fullText);
    // The answer of the listener's own refusals (bad request line, body too large, ...).
    TServiceAnswer ListenerError(int status, const TCors& cors);
    void AddHeaders(TServiceAnswer& answer, const TCors& cors) const;
    void WritePortsFile();
    void Serve(http::TConnection& connection);
    bool PeerAllowed(std::optional<uid_t> uid) const;
    // False when the origin has used up its key requests of the last minute.
    bool TakeKeyRequest(const std::string& origin);
    void RemoveUndeliveredKey(const std::string& answerBody);

    TQuillhostSettings FSettings;
    IServiceUi& FUi;
    TSignProcFactory FSignProcFactory;
    TClock FClock;
    std::unique_ptr<TOriginPolicy> FOrigins;
    TDayLoggers FLog;
    TKeyGate FKeyGate;

    std::mutex FKeyRequestsLock;
    // The times of the last key requests of each origin ("" for local programs).
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>>
        FKeyRequests;  // guarded by FKeyRequestsLock

    std::mutex FSignLock;
    ICryptoSignProcPtr FSignProc;  // guarded by FSignLock
    std::mutex FTimerLock;
    std::optional<std::chrono::steady_clock::time_point> FRebutDeadline;  // guarded by FTimerLock

    std::shared_ptr<SSL_CTX> FTls;
    std::unique_ptr<http::TServer> FHttp;
    std::unique_ptr<http::TServer> FHttps;
    int FHttpPort = 0;
    int FHttpsPort = 0;
    int FHeldPort = 0;
};

}  // namespace velm

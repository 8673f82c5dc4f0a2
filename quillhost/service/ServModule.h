// The data module of the signing service: the two loopback listeners (plain HTTP and TLS), the
// dispatch of the `act` commands to the service methods, the headers of every answer, the
// pre-flight answer, the error answer, the per-request log line and the cached signing object
// with its idle release.
//
// Safe forms on top of the wire format: a request is served only when its Host header names the
// loopback address with the listening port (against DNS rebinding), and a request that carries
// an Origin header only when that origin is allowed (see ServOrigins.h); allowed origins get their
// own origin back in "Access-Control-Allow-Origin". Bodies are bounded by a setting.
//
// Threads: every connection has its own server thread, which runs the request's command. `Tick`
// belongs to the main thread (the user interface's loop calls it); it releases the signing
// object once it has been idle for the configured interval. The cached object is guarded by one
// lock, held by a Sign request from `GetSignProc` to its last signature and by the release.
// `Start`, `Stop` and the destructor are called from the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillhost/service/NLibLogger.h"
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
    bool AsksPrivateNetwork = false;  // "Access-Control-Request-Private-Network: true"
    std::optional<long long> ContentLength;
    std::string Body;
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

    // Binds the ports and starts listening; writes the bound ports to the ports file. False when
    // a port cannot be bound (another copy runs): nothing is shown and nothing is logged. TLS is
    // left out, with a log line, when its certificate or key cannot be loaded.
    bool Start();
    // Stops listening and waits for the connection threads.
    void Stop();
    int BoundHttpPort() const { return FHttpPort; }
    int BoundHttpsPort() const { return FHttpsPort; }

    // The main thread's timer work: releases the signing object when idle long enough.
    void Tick();
    bool HasSignProc();

    TSignProcLease GetSignProc(const std::string& params) override;
    ILoggerPtr GetLogger() override;
    TKeyGate& KeyGate() override { return FKeyGate; }
    std::string RequestOrigin() override;

    // The whole handling of one request, as the listeners run it.
    TServiceAnswer HandleRequest(const TServiceRequest& request);
    // The answer of the listener's own refusals (bad request line, body too large, ...).
    TServiceAnswer ListenerError(const TServiceRequest& request, int status);

  private:
    struct TCors;
    TCors Admit(const TServiceRequest& request, std::optional<TServiceAnswer>& refusal);
    TServiceAnswer Dispatch(const TServiceRequest& request, const TCors& cors);
    TServiceAnswer ErrorAnswer(int status, const TCors& cors, std::uint32_t code,
                               const std::string& message, const std::string& fullText);
    void AddHeaders(TServiceAnswer& answer, const TCors& cors) const;
    void WritePortsFile();

    TQuillhostSettings FSettings;
    IServiceUi& FUi;
    TSignProcFactory FSignProcFactory;
    TClock FClock;
    std::unique_ptr<TOriginPolicy> FOrigins;
    TDayLoggers FLog;
    TKeyGate FKeyGate;

    // Bytes of request bodies reserved by connections being served (see MaxBodyBytesInFlight).
    std::atomic<std::size_t> FBodyBytesInFlight{0};
    bool ReserveBodyBytes(std::size_t count);

    std::mutex FSignLock;
    ICryptoSignProcPtr FSignProc;  // guarded by FSignLock
    std::mutex FTimerLock;
    std::optional<std::chrono::steady_clock::time_point> FRebutDeadline;  // guarded by FTimerLock

    struct TListeners;
    std::unique_ptr<TListeners> FListeners;
    int FHttpPort = 0;
    int FHttpsPort = 0;
};

}  // namespace velm

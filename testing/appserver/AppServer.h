// The reference application server: a stand-in for the organisation's application server that
// speaks the client's protocol over HTTP or HTTPS on the loopback interface.
//
// Every call is a POST: a form call ("method", "sessionid" and the call's parameters) or a
// binary call ("method" and "sessionid" headers, the request XML as the body, "gzipv2" framed
// when large). Requests are XML elements dispatched by their name to a provider: SESSIONPROVIDER
// (logins against the configured users), PUBLIC, and TEST, whose actions let tests ask for any
// kind of answer (errors, large answers, server jobs, HTTP statuses). Another provider is added
// with RegisterProvider.
//
// The server object is thread-safe: cpp-httplib serves each connection on its own thread, and
// all session and job state sits behind one lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace velm::appserver {

// Test faults of the hostile mode (section [HOSTILE] of the configuration): the requests whose
// element carries the action `Action` are answered normally `Skip` times, then with the fault
// `Mode`:
// - "silence": the connection stays open and nothing is answered (until the server stops);
// - "trickle": a 200 answer whose body comes one byte every `Interval` milliseconds;
// - "truncate": the real answer's headers and half its body, then the connection is closed;
// - "deep": a "gzipv2" answer of `Size` nested FILE elements;
// - "bomb": a "gzipv2" answer that expands to `Size` bytes (made in a stream, never held);
// - "huge": a plain answer of `Size` bytes (sent in a stream, never held);
// - "redirect": a 302 answer whose Location is `Location`;
// - "exit": the server process ends at once, leaving the request unanswered.
struct THostileConfig {
    std::string Action;
    std::string Mode;
    int Skip = 0;
    std::uint64_t Size = 0;
    int Interval = 1000;
    std::string Location;
};

struct TServerConfig {
    std::string Host = "127.0.0.1";
    int Port = 0;  // 0: an ephemeral port
    bool TLS = false;
    std::string CertFile;
    std::string KeyFile;
    std::string ClientCAFile;  // when set, clients must present a certificate it signed
    std::string PortFile;      // receives the chosen port
    std::string LogFile;       // one line per request; standard error when empty
    std::string PublishFolder;
    std::string ConfigFile;  // the file of "--config", read again by the providers that need it
    // User name -> password; "nobody" always exists with an empty password.
    std::map<std::string, std::string> Users;
    // User name -> options ("multiaccount", "nooverwrite", "nosessionid").
    std::map<std::string, std::set<std::string>> UserOptions;
    int BudgetYear = 2026;
    // Request bodies as they arrive and once expanded from "gzipv2"; larger ones are refused
    // with 413 before the request is looked at (sessions included).
    std::size_t MaxBodySize = 64u << 20;
    std::size_t MaxExpandedBodySize = 64u << 20;
    int CompressLevel = 1;  // zlib's level of the "gzipv2" answers, 1 to 9
    // Requests a kept-alive connection serves before the server closes it.
    std::size_t KeepAliveMax = 5;
    THostileConfig Hostile;
};

// Reads "--name value" flags and the file of "--config" (sections SERVER, USERS, USEROPTIONS).
// Fails with std::runtime_error on an unknown flag or a bad value.
TServerConfig ParseCommandLine(int argc, char** argv);
void LoadConfigFile(const std::string& fileName, TServerConfig& config);

// One request element being answered.
struct TRequest {
    pugi::xml_node Element;
    std::int64_t SessionID = 0;
    int HttpStatus = 200;    // a provider may ask for another status
    bool RawAnswer = false;  // the answer goes out as it is, never compressed
};

class TAppServer;
// Returns the answer text of the element.
using TProviderProc = std::function<std::string(TAppServer& server, TRequest& request)>;

class TAppServer {
  public:
    explicit TAppServer(TServerConfig config);
    ~TAppServer();

    // Binds and starts serving on a thread of its own; returns the port.
    int Start();
    void Stop();
    // Blocks until Stop.
    void Wait();
    int Port() const { return FPort; }

    void RegisterProvider(const std::string& elementName, TProviderProc provider);
    const TServerConfig& Config() const { return FConfig; }

    // The answer text of a request element (as the job_process method gives it).
    std::string ProcessTask(const std::string& task, std::int64_t sessionID, int& httpStatus);

    // Helpers for providers.
    static std::string ErrorText(int code, const std::string& message,
                                 const std::string& alterMsg = {});
    void Log(const std::string& line);

  private:
    struct TSession {
        std::string Login;
        std::string UserID;
    };
    struct TJob {
        std::string Answer;
        int WorkAmount = 1;
        int Completed = 0;
        bool Cancelled = false;
        bool Compress = false;
    };

    std::string Dispatch(TRequest& request);
    std::string SessionProvider(TRequest& request);
    std::string TestProvider(TRequest& request);
    std::string Batch(TRequest& request);
    std::string StartServerJob(const std::string& answer, int steps, bool compress);
    std::string CallMethod(const std::string& method, std::int64_t sessionID,
                           const std::map<std::string, std::string>& params,
                           const std::string& body, int& httpStatus);
    std::string OpenSession(const std::string& login, const std::string& userID);

    TServerConfig FConfig;
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    int FPort = 0;

    std::mutex FMutex;
    std::map<std::string, TProviderProc> FProviders;  // guarded by FMutex
    std::map<std::int64_t, TSession> FSessions;       // guarded by FMutex
    std::map<std::int32_t, TJob> FJobs;               // guarded by FMutex
    std::map<std::string, int> FCounters;             // guarded by FMutex
    std::map<std::string, std::string> FTokens;       // token -> login; guarded by FMutex
    std::int64_t FNextSession = 1000000000001LL;      // guarded by FMutex
    std::int32_t FNextJob = 1;                        // guarded by FMutex
    std::set<std::string> FReleasedKeys;              // guarded by FMutex
    std::condition_variable FReleased;
    bool FStopping = false;   // guarded by FMutex; ends the waits of the hostile mode
    int FHostileMatches = 0;  // guarded by FMutex
    std::string FBomb;        // the answer of the "bomb" mode, made at Start
    std::mutex FLogMutex;
    std::ofstream FLog;  // the open LogFile; guarded by FLogMutex
};

// Requests nested deeper than this are refused (answer error 4) before they are dispatched.
inline constexpr int kMaxRequestDepth = 64;
// True when some node of the document lies more than `limit` levels below its top element.
bool NestedDeeperThan(const pugi::xml_document& doc, int limit);

// "gzipv2" framing of this server, written independently of the client's; the gzip header is
// the same at every level.
std::string ServerCompress(std::string_view data, int level = 1);
// More than `maxSize` expanded bytes fail with std::length_error, before they are held.
std::string ServerDecompress(const std::string& data, std::size_t maxSize = SIZE_MAX);
// The digest a password is sent as.
std::string ServerPasswordDigest(const std::string& password);
std::string ServerTrustCode(const pugi::xml_node& element);

}  // namespace velm::appserver

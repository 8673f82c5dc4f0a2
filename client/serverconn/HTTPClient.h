// The HTTP client layer of the application-server connection: a request object
// (`IfxHttpRequest`) that keeps proxy and header settings and turns Get and Post calls into one
// request record, and a pluggable transport (`IfxHttpLib`) that performs it.
//
// Two transports exist, chosen by the setting "HttpLib" (see CreateHttpLib):
// - the socket transport (default, "INDY"): a locked pool of client connections, each reused
//   while idle and kept open between requests; statuses of 400 and more fail with
//   EHttpProtocolError; TLS 1.2 with peer verification, a client certificate and a key whose
//   password, when not configured, is asked through the dialog interface;
// - the request transport ("WINHTTP"): one request per handle, every status handed back.
//
// Both follow redirects only through the request object's own loop of five attempts, within
// the rules of CheckRedirect. Every transfer is bounded (TfxHttpLimits: connect, stall and total
// timeouts, answer size) and ends when a shutdown signal arrives. A request reaches the server
// at most once per call: the transport never sends it again by itself on a kept-alive
// connection that the server closed without answering.
//
// Thread safety: a request object may be used from several threads at once as long as its
// settings (proxy, content type, custom headers) are not changed meanwhile; the socket transport
// runs concurrent requests on separate connections. The caller of a request that carries custom
// headers owns them for the duration of that call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/common/DateTime.h"
#include "platform/Exception.h"

namespace velm {

// An answer status of 400 or more on the socket transport; the message is the status line.
class EHttpProtocolError : public Exception {
  public:
    EHttpProtocolError(int statusCode, const std::string& statusLine)
        : Exception(statusLine), statusCode_(statusCode) {}
    int StatusCode() const { return statusCode_; }
    const char* ClassName() const override { return "EHttpProtocolError"; }

  private:
    int statusCode_;
};

// A failure of the socket transport; LastError is the Windows socket error code (10053
// connection aborted, 10054 reset, 10061 refused, 10060 timed out, ...).
class ESocketError : public Exception {
  public:
    ESocketError(int lastError, const std::string& message)
        : Exception(message), lastError_(lastError) {}
    int LastError() const { return lastError_; }
    const char* ClassName() const override { return "ESocketError"; }

  private:
    int lastError_;
};

// A failure of the request transport, carrying the Windows error code as a COM error code
// (0x80072EFD: cannot connect); the message ends with "\rError code: <code>".
class EOleSysError : public Exception {
  public:
    EOleSysError(const std::string& message, std::int32_t errorCode)
        : Exception(message), errorCode_(errorCode) {}
    std::int32_t ErrorCode() const { return errorCode_; }
    const char* ClassName() const override { return "EOleSysError"; }

  private:
    std::int32_t errorCode_;
};

// The bounds of every transfer of both transports. The connection takes them from its settings
// (docs/updater.md); the defaults suit real answers: parts of files are 100000 bytes and the
// file comparison of a large client is a few megabytes.
struct TfxHttpLimits {
    int ConnectTimeout = 30;    // seconds to set up the connection (TLS included)
    int StallTimeout = 120;     // seconds below one byte a second from the request on, the
                                // server's silence while it computes the answer included
    int TransferTimeout = 600;  // seconds for the whole request and its answer
    std::size_t MaxAnswerSize = 64u << 20;    // bytes of an answer body as it arrives
    std::size_t MaxExpandedSize = 64u << 20;  // bytes of a "gzipv2" answer once expanded
};

// The URL of a request, and of every redirect, must be http or https; anything else (file, ftp,
// gopher, ...) fails with a plain exception naming the URL.
void CheckRequestURL(const std::string& url);
// A redirect is followed only within these rules: http or https, never from https to http, and
// a POST never to another origin (scheme, host and port), since its body would go to a server
// nobody configured. A refused redirect fails with a plain exception naming the target.
void CheckRedirect(const std::string& from, const std::string& to, std::string_view method);

// The status of a server that refuses a request for load: the request did not run.
inline constexpr int kHttpServiceUnavailable = 503;

// The code under which SameError recognises a lost connection.
inline constexpr int kNoConnectionErrCode = 901;
inline constexpr std::int32_t kWinHttpCannotConnect = static_cast<std::int32_t>(0x80072EFDu);

// One request as a transport performs it.
struct TfxHttpRequestParams {
    std::string Method;
    std::string URL;
    std::string URLData;  // the body bytes
    std::string ContentType;
    std::string Cookies;
    const std::vector<std::string>* CustomHeaders = nullptr;  // name=value lines, borrowed
    std::string ProxyServer;
    std::string ProxyPort;
    bool ProxyAutoAuth = false;
    std::string ProxyUserName;
    std::string ProxyPassword;

    void Init(std::string_view method, std::string_view url);
};

class IfxHttpResponse {
  public:
    virtual ~IfxHttpResponse() = default;
    // The answer body.
    virtual const std::string& Document() const = 0;
    // The answer body handed over without a copy; Document() is empty afterwards.
    virtual std::string TakeDocument() = 0;
    // One entry per header: name, ":", value.
    virtual const std::vector<std::string>& Headers() const = 0;
    virtual std::string Cookies() const = 0;
    virtual int StatusCode() const = 0;
    virtual std::string StatusText() const = 0;
    // The value of the first header with the name (case ignored); empty when there is none.
    std::string HeaderValue(std::string_view name) const;
};

class IfxHttpLib {
  public:
    virtual ~IfxHttpLib() = default;
    virtual std::shared_ptr<IfxHttpResponse> DoRequest(const TfxHttpRequestParams& params) = 0;
    // True when the exception is the failure the code stands for (kNoConnectionErrCode).
    virtual bool SameError(const std::exception& error, int errCode) const = 0;
    virtual void SSLConfigure(const std::string& userCertFile, const std::string& userCertPassFile,
                              const std::string& userCertPass, const std::string& caCertFile) = 0;
    // The bounds of later requests (see TfxHttpLimits). Every transfer also ends at once, as a
    // failure, when the process has received a shutdown signal (platform/Process.h).
    virtual void SetLimits(const TfxHttpLimits& limits) = 0;
    virtual TfxHttpLimits Limits() const = 0;
};

enum class THttpLibKind { Socket, Request };
// "WINHTTP" in any case selects the request transport; any other text the socket transport.
THttpLibKind HttpLibKindFromSetting(std::string_view setting);
std::shared_ptr<IfxHttpLib> CreateHttpLib(THttpLibKind kind);
// The number of client connections the socket transport holds (0 for the request transport).
std::size_t HttpLibConnectionCount(IfxHttpLib& lib);

// A form value: Null (the name alone), a text, an integer or a date.
struct TfxHttpDate {
    TDateTime Value;
};
using TfxHttpValue = std::variant<std::monostate, std::string, std::int64_t, TfxHttpDate>;

struct TfxHttpParam {
    std::string Name;
    TfxHttpValue Value;
};

class TfxHttpParams {
  public:
    void Clear() { FParams.clear(); }
    // Replaces the value of an entry with the same name (case ignored), else appends.
    void AddParam(std::string_view name, TfxHttpValue value);
    void Append(const TfxHttpParams& params);
    // name=value pairs joined by "&", values encoded by EncodeFormValue.
    std::string GetURLStr() const;
    std::size_t Count() const { return FParams.size(); }

  private:
    std::vector<TfxHttpParam> FParams;
};

// The blank and the ASCII punctuation marks except "@" become "%XX" (upper-case hexadecimal);
// everything else, the bytes of non-ASCII letters included, stays as it is.
std::string EncodeFormValue(std::string_view value);

// The target of a redirect: an absolute Location as it is, a relative one resolved against the
// URL it came from.
std::string ResolveLocation(const std::string& url, const std::string& location);

// The body of an answer as text: a byte-order mark selects UTF-8 or UTF-16 and is skipped;
// without one the bytes are taken as UTF-8.
std::string DocumentAsText(std::string_view document);

// The system proxy: the proxy environment ("https_proxy", "http_proxy", "all_proxy", either
// case), split at its first ":" into server and port after any scheme prefix and path are
// removed. False when none is set.
bool GetSystemProxy(std::string& server, std::string& port);

class IfxHttpRequest {
  public:
    virtual ~IfxHttpRequest() = default;
    virtual std::string GetProxyServer() const = 0;
    virtual void SetProxyServer(const std::string& value) = 0;
    virtual std::string GetProxyPort() const = 0;
    virtual void SetProxyPort(const std::string& value) = 0;
    virtual bool GetProxyAutoAuth() const = 0;
    virtual void SetProxyAutoAuth(bool value) = 0;
    virtual std::string GetProxyUserName() const = 0;
    virtual void SetProxyUserName(const std::string& value) = 0;
    virtual std::string GetProxyPassword() const = 0;
    virtual void SetProxyPassword(const std::string& value) = 0;
    virtual std::string GetContentType() const = 0;
    virtual void SetContentType(const std::string& value) = 0;
    // The object's own header list (name=value lines); callers fill it in place.
    virtual std::vector<std::string>& CustomHeaders() = 0;

    // Each returns true for status 200.
    virtual bool Get(const std::string& url, const std::string& cookies,
                     std::shared_ptr<IfxHttpResponse>& response) = 0;
    virtual bool GetString(const std::string& url, const std::string& cookies,
                           std::string& text) = 0;
    virtual bool GetFile(const std::string& url, const std::string& fileName) = 0;
    // POST of bytes as "application/octet-stream".
    virtual bool PostBinary(const std::string& url, std::string_view data,
                            const std::string& cookies,
                            std::shared_ptr<IfxHttpResponse>& response) = 0;
    // POST of the UTF-8 text as "application/x-www-form-urlencoded;charset=utf-8".
    virtual bool PostForm(const std::string& url, std::string_view text, const std::string& cookies,
                          std::shared_ptr<IfxHttpResponse>& response) = 0;
    virtual bool PostString(const std::string& url, std::string_view text, std::string& cookies,
                            std::string& answer) = 0;
    virtual bool SameError(const std::exception& error, int errCode) const = 0;
    // Takes the system proxy when one is set.
    virtual bool UseSystemProxy() = 0;
    virtual IfxHttpLib& Lib() = 0;
    // A new request object over the same transport with the same settings and an empty header
    // list, so that one call's headers stay its own while other calls run.
    virtual std::shared_ptr<IfxHttpRequest> Clone() const = 0;
};

// A request object over the transport.
std::shared_ptr<IfxHttpRequest> CreateHttpRequest(std::shared_ptr<IfxHttpLib> lib);

}  // namespace velm

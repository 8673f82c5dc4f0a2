// Both transports of the HTTP client layer over libcurl. The socket transport keeps a pool of
// easy handles (one per client connection, so a handle's connection cache keeps the connection
// open between requests) and does its own TLS set-up inside the OpenSSL context callback, where
// it can load the client key with a password asked from the user. The request transport makes
// one handle per request and returns every status.
//
// Both bound every transfer (connect, stall and total timeouts, answer and header sizes), end it
// when a shutdown signal arrives, accept http and https only, and refuse the silent second send
// that libcurl makes when a kept-alive connection dies before the answer.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "client/common/StrUtils.h"
#include "client/serverconn/HTTPClient.h"
#include "client/ui/Dialogs.h"
#include "client/ui/MainThread.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/TextCase.h"

namespace velm {

namespace {

constexpr std::string_view kShutdownText = "Передача прервана сигналом завершения работы";

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

CurlPtr NewCurl() {
    GlobalInit();
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        throw Exception("HTTP client initialisation failed");
    }
    return curl;
}

class TfxHttpResponse : public IfxHttpResponse {
  public:
    const std::string& Document() const override { return FDocument; }
    std::string TakeDocument() override { return std::move(FDocument); }
    const std::vector<std::string>& Headers() const override { return FHeaders; }
    std::string Cookies() const override { return FCookies; }
    int StatusCode() const override { return FStatusCode; }
    std::string StatusText() const override { return FStatusText; }

    int FStatusCode = 0;
    std::string FStatusText;
    std::string FStatusLine;
    std::vector<std::string> FHeaders;
    std::string FCookies;
    std::string FDocument;
};

// Header lines of one answer are bounded apart from the body: no real server sends this much.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// libcurl's receive buffer: an answer of the server update (a part of 100000 bytes in Base64
// inside XML) comes in two reads and callbacks instead of nine of the default 16 KB.
constexpr long kReceiveBuffer = 128 * 1024;

// The stall check: a transfer in which fewer bytes than seconds move during any window of
// StallTimeout seconds is given up. The window slides: samples of the bytes moved are kept (at
// most a few hundred, however long the window), and each check compares the bytes now with the
// newest sample at least a window old, so silence is caught one window after it began, give or
// take a sample and a progress call (about a second), whatever moved before it. The clock runs
// from the moment the request goes out: setting up the connection (TLS and a key password
// included) is bounded by ConnectTimeout alone.
class TStallWatch {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TStallWatch(std::chrono::seconds window)
        : window_(window), spacing_(std::max<Clock::duration>(kMinSpacing, window / kMaxSamples)) {}

    // The request goes out (again, after an answer that asked for another round).
    void Start(Clock::time_point now, curl_off_t moved) {
        samples_.clear();
        samples_.push_back({now, moved});
    }

    bool Stalled(Clock::time_point now, curl_off_t moved) {
        if (samples_.empty()) {
            return false;  // still setting up the connection
        }
        if (now - samples_.back().Time >= spacing_) {
            samples_.push_back({now, moved});
        }
        while (samples_.size() > 1 && now - samples_[1].Time >= window_) {
            samples_.pop_front();
        }
        const TSample& oldest = samples_.front();
        return now - oldest.Time >= window_ && moved - oldest.Moved < window_.count();
    }

  private:
    static constexpr Clock::duration kMinSpacing = std::chrono::milliseconds(200);
    static constexpr int kMaxSamples = 256;
    struct TSample {
        Clock::time_point Time;
        curl_off_t Moved;
    };
    std::chrono::seconds window_;
    Clock::duration spacing_;
    std::deque<TSample> samples_;
};

// One perform of a request: the answer being received and what the callbacks saw.
struct TTransfer {
    explicit TTransfer(std::chrono::seconds stallTimeout) : Stall(stallTimeout) {}

    TfxHttpResponse* Response = nullptr;
    std::size_t MaxAnswerSize = 0;
    std::size_t HeaderBytes = 0;
    bool AnswerTooLarge = false;
    bool HeadersTooLarge = false;
    int RequestsSent = 0;
    bool AnswerSinceSend = false;  // any header bytes since the request last went out
    bool ResendRefused = false;
    bool ShutDown = false;
    // Bytes moved either way since the transfer began (headers included), for the stall check.
    curl_off_t Moved = 0;
    curl_off_t LastProgress = 0;  // the upload and download counters as libcurl last gave them
    TStallWatch Stall;
    bool Stalled = false;
};

// The body's room in one piece when the answer announces its length (parts of files arrive
// many times over): within the answer cap, and never more than a few megabytes on a promise.
void ReserveForLength(TTransfer& transfer, std::string_view line) {
    constexpr std::string_view kName = "content-length:";
    constexpr std::size_t kMaxReserve = 16u << 20;
    if (line.size() <= kName.size() || !EqualsNoCase(line.substr(0, kName.size()), kName)) {
        return;
    }
    std::size_t length = 0;
    const std::string value = Trim(line.substr(kName.size()));
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size()) {
        transfer.Response->FDocument.reserve(
            std::min({length, transfer.MaxAnswerSize, kMaxReserve}));
    }
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<TTransfer*>(user);
    const std::size_t n = size * count;
    std::string& document = transfer->Response->FDocument;
    if (n > transfer->MaxAnswerSize - std::min(document.size(), transfer->MaxAnswerSize)) {
        transfer->AnswerTooLarge = true;
        return 0;  // ends the transfer before more is held
    }
    document.append(data, n);
    return n;
}

size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<TTransfer*>(user);
    auto* response = transfer->Response;
    transfer->AnswerSinceSend = true;
    transfer->HeaderBytes += size * count;
    transfer->Moved += static_cast<curl_off_t>(size * count);
    if (transfer->HeaderBytes > kMaxHeaderBytes) {
        transfer->HeadersTooLarge = true;
        return 0;
    }
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.starts_with("HTTP/")) {
        // A new answer begins (a proxy's CONNECT answer comes first).
        response->FHeaders.clear();
        response->FStatusLine = line;
        const auto first = line.find(' ');
        const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
        response->FStatusText = second == std::string::npos ? "" : line.substr(second + 1);
    } else if (!line.empty()) {
        ReserveForLength(*transfer, line);
        response->FHeaders.push_back(line);
    }
    return size * count;
}

// Called by libcurl right before a request goes out on a connection. A second call without any
// answer bytes in between is libcurl repeating the request on a fresh connection because the
// kept-alive one died: the server may have received and acted on the first one, so the call
// fails instead (a repeat is the caller's decision). A second call after an answer (a proxy's
// 407 before its credentials) is a new round of the same request and goes out.
int BeforeSend(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<TTransfer*>(user);
    if (transfer->RequestsSent > 0 && !transfer->AnswerSinceSend) {
        transfer->ResendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++transfer->RequestsSent;
    transfer->AnswerSinceSend = false;
    transfer->Stall.Start(std::chrono::steady_clock::now(), transfer->Moved);
    return CURL_PREREQFUNC_OK;
}

// Called about once a second, also while nothing moves, so a shutdown signal ends a stalled
// transfer within about a second. The stall check (TStallWatch) is ours rather than libcurl's
// low-speed limit, whose speed estimate lets a silent server run for several windows.
int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<TTransfer*>(user);
    if (ShutdownRequested()) {
        transfer->ShutDown = true;
        return 1;
    }
    // libcurl starts its counters again for another round of the request.
    const curl_off_t progress = downloaded + uploaded;
    transfer->Moved +=
        progress >= transfer->LastProgress ? progress - transfer->LastProgress : progress;
    transfer->LastProgress = progress;
    if (transfer->Stall.Stalled(std::chrono::steady_clock::now(), transfer->Moved)) {
        transfer->Stalled = true;
        return 1;
    }
    return 0;
}

// TLS settings of one client connection; the key password is asked once per connection while
// the answer stays non-empty.
struct TTlsSettings {
    std::string UserCertFile;
    std::string UserCertPassFile;  // the private key file
    std::string UserCertPass;
    std::string CACertFile;
};

int AskKeyPassword(char* buffer, int size, int, void* user) {
    auto* tls = static_cast<TTlsSettings*>(user);
    if (tls->UserCertPass.empty()) {
        std::string answer;
        try {
            RunOnMainThread([&] {
                if (!Dialogs()->InputQuery("Запрос пароля на использование ключа",
                                           "Пароль для защиты ключа", true, answer)) {
                    answer.clear();
                }
            });
        } catch (...) {
            answer.clear();
        }
        tls->UserCertPass = answer;
        OPENSSL_cleanse(answer.data(), answer.size());
    }
    const int length = static_cast<int>(std::min<std::size_t>(tls->UserCertPass.size(), size));
    std::memcpy(buffer, tls->UserCertPass.data(), length);
    return length;
}

CURLcode SetUpSocketTls(CURL*, void* sslContext, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    auto* tls = static_cast<TTlsSettings*>(user);
    SSL_CTX_set_verify_depth(ctx, 5);
    if (!tls->UserCertFile.empty()) {
        SSL_CTX_set_default_passwd_cb(ctx, AskKeyPassword);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, tls);
        const std::string& keyFile =
            tls->UserCertPassFile.empty() ? tls->UserCertFile : tls->UserCertPassFile;
        const bool loaded =
            SSL_CTX_use_certificate_chain_file(ctx, tls->UserCertFile.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
        SSL_CTX_set_default_passwd_cb(ctx, nullptr);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        if (!loaded) {
            return CURLE_SSL_CERTPROBLEM;
        }
    }
    return CURLE_OK;
}

std::string HostOfURL(const std::string& url) {
    std::string host;
    CURLU* parsed = curl_url();
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            host = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(parsed);
    return host;
}

std::string CookiesOf(CURL* curl) {
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) {
        return {};
    }
    SlistPtr guard(list);
    std::string out;
    for (curl_slist* item = list; item; item = item->next) {
        // Netscape format: domain, subdomains, path, secure, expiry, name, value.
        std::vector<std::string> fields;
        std::string_view line(item->data);
        std::size_t start = 0;
        for (;;) {
            const auto tab = line.find('\t', start);
            fields.emplace_back(line.substr(start, tab - start));
            if (tab == std::string_view::npos) {
                break;
            }
            start = tab + 1;
        }
        if (fields.size() >= 7) {
            AppendWithSep(out, fields[5] + "=" + fields[6], "; ");
        }
    }
    return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// What failed, for the user, before the library's text.
std::string TransportFailureSentence(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return "Сервер не принимает соединение.";
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "Не найден адрес сервера.";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return "Соединение с сервером прервано.";
        case CURLE_OPERATION_TIMEDOUT:
            return "Сервер не ответил вовремя.";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return "Не удалось установить защищённое соединение с сервером.";
        default:
            return "Не удалось выполнить запрос к серверу.";
    }
}

int SocketErrorOf(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return 10061;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return 10054;
        case CURLE_GOT_NOTHING:
            return 10053;
        case CURLE_OPERATION_TIMEDOUT:
            return 10060;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return 11001;
        default:
            return 0;
    }
}

int WinHttpErrorOf(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return 12029;
        case CURLE_OPERATION_TIMEDOUT:
            return 12002;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return 12007;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return 12030;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            return 12175;
        default:
            return 12152;
    }
}

// Performs one request on the handle; the handle keeps its connection cache between calls.
std::shared_ptr<TfxHttpResponse> Perform(CURL* curl, const TfxHttpRequestParams& params,
                                         THttpLibKind kind, TTlsSettings& tls,
                                         const TfxHttpLimits& limits) {
    const bool socket = kind == THttpLibKind::Socket;
    auto response = std::make_shared<TfxHttpResponse>();
    char errorText[CURL_ERROR_SIZE] = "";
    if (ShutdownRequested()) {
        throw EAbort(kShutdownText);
    }
    TTransfer transfer(std::chrono::seconds(limits.StallTimeout));
    transfer.Response = response.get();
    transfer.MaxAnswerSize = limits.MaxAnswerSize;

    curl_easy_setopt(curl, CURLOPT_URL, params.URL.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, BeforeSend);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.ConnectTimeout));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.TransferTimeout));

    const std::string method = UpperCase(params.Method);
    if (socket && method != "POST" && method != "GET") {
        throw Exception("HTTP (INDY): invalid request method \"" + params.Method + "\"");
    }
    if (socket && method == "GET" && !params.URLData.empty()) {
        throw Exception("not impemented");
    }
    if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, params.URLData.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(params.URLData.size()));
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                         method == "POST" ? nullptr : params.Method.c_str());
    }

    curl_slist* rawHeaders = nullptr;
    auto addHeader = [&](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(rawHeaders, line.c_str())) {
            rawHeaders = grown;
        }
    };
    addHeader("Expect:");  // the body goes out at once, without waiting for "100 Continue"
    addHeader(socket ? "Accept: */*" : "Accept-Encoding: identity");
    if (!params.ContentType.empty()) {
        addHeader("Content-Type: " + params.ContentType);
    }
    if (!socket && !params.Cookies.empty()) {
        addHeader("Cookie: " + params.Cookies);
    }
    if (params.CustomHeaders) {
        for (const auto& line : *params.CustomHeaders) {
            const auto equals = line.find('=');
            if (equals != std::string::npos) {
                addHeader(line.substr(0, equals) + ": " + line.substr(equals + 1));
            }
        }
    }
    SlistPtr headers(rawHeaders);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    if (socket) {
        // The cookie engine is on from the connection's creation (each CURLOPT_COOKIEFILE would
        // add one more file to read at every request).
        curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
        if (!params.Cookies.empty()) {
            const std::string host = HostOfURL(params.URL);
            std::string_view rest = params.Cookies;
            while (!rest.empty()) {
                const auto semicolon = rest.find(';');
                const std::string part = Trim(rest.substr(0, semicolon));
                rest = semicolon == std::string_view::npos ? "" : rest.substr(semicolon + 1);
                if (!part.empty()) {
                    const std::string line =
                        "Set-Cookie: " + part + "; domain=" + host + "; path=/";
                    curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str());
                }
            }
        }
    }

    // Proxy: none unless configured, whatever the environment says.
    std::string proxy;
    if (!params.ProxyServer.empty()) {
        proxy = "http://" + params.ProxyServer;
        if (!socket) {
            proxy += ":" + params.ProxyPort;
        }
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // Proxies often close a client connection after each answer without saying so; reusing one
    // then races with that close, and the request would fail (it is never sent twice). Through a
    // proxy every request gets a connection of its own.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, params.ProxyServer.empty() ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_PROXYPORT, 0L);
    if (socket && !params.ProxyServer.empty() && !params.ProxyPort.empty()) {
        long port = 80;
        try {
            port = StrToInt(params.ProxyPort);
        } catch (const EConvertError&) {
        }
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, port);
    }
    if (!params.ProxyServer.empty()) {
        if (params.ProxyAutoAuth) {
            // The platform's own credentials of the user, where the proxy asks for them.
            curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_NEGOTIATE);
            curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ":");
        } else {
            curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, params.ProxyUserName.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, params.ProxyPassword.c_str());
        }
    }

    const bool https = StartsWithNoCase(params.URL, "https:");
    if (https) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (socket) {
            curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                             static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                 static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
            if (!tls.CACertFile.empty()) {
                curl_easy_setopt(curl, CURLOPT_CAINFO, tls.CACertFile.c_str());
            }
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SetUpSocketTls);
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &tls);
        } else {
            // The system's trust store; SSL_CERT_FILE names another, as for OpenSSL itself.
            if (auto caFile = GetEnvironmentValue("SSL_CERT_FILE"); caFile && !caFile->empty()) {
                curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());
            }
            if (!tls.UserCertFile.empty()) {
                curl_easy_setopt(curl, CURLOPT_SSLCERT, tls.UserCertFile.c_str());
                curl_easy_setopt(curl, CURLOPT_SSLKEY, tls.UserCertFile.c_str());
                curl_easy_setopt(curl, CURLOPT_KEYPASSWD, "");
            }
        }
    }

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (rc != CURLE_OK) {
        if (transfer.ShutDown) {
            throw EAbort(kShutdownText);
        }
        if (transfer.AnswerTooLarge) {
            throw Exception("Ответ сервера больше допустимого размера (" +
                            std::to_string(limits.MaxAnswerSize) +
                            " байт, настройка MaxAnswerSize)");
        }
        if (transfer.HeadersTooLarge) {
            throw Exception("Заголовки ответа сервера длиннее " + std::to_string(kMaxHeaderBytes) +
                            " байт");
        }
        // The library's own text is English: a sentence of ours says first what failed.
        std::string text = TransportFailureSentence(rc) + " " +
                           (errorText[0] ? std::string(errorText) : curl_easy_strerror(rc));
        if (transfer.ResendRefused) {
            rc = CURLE_GOT_NOTHING;
            text = "Сервер закрыл соединение без ответа; запрос повторно не отправляется.";
        } else if (transfer.Stalled) {
            rc = CURLE_OPERATION_TIMEDOUT;
            text = "Сервер не передаёт данные: меньше 1 байта в секунду в течение " +
                   std::to_string(limits.StallTimeout) + " с.";
        }
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            text += " (ConnectTimeout=" + std::to_string(limits.ConnectTimeout) +
                    ", StallTimeout=" + std::to_string(limits.StallTimeout) +
                    ", TransferTimeout=" + std::to_string(limits.TransferTimeout) + " с)";
        }
        if (socket) {
            if (const int socketError = SocketErrorOf(rc)) {
                throw ESocketError(socketError,
                                   "Socket Error # " + std::to_string(socketError) + "\r\n" + text);
            }
            throw Exception(text);
        }
        const auto code = static_cast<std::int32_t>(0x80070000u | WinHttpErrorOf(rc));
        throw EOleSysError(text + "\rError code: " + std::to_string(code), code);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response->FStatusCode = static_cast<int>(status);
    if (socket) {
        response->FCookies = CookiesOf(curl);
        response->FStatusText = response->FStatusLine;
        if (status >= 400) {
            throw EHttpProtocolError(static_cast<int>(status), response->FStatusLine);
        }
    } else {
        response->FCookies = response->HeaderValue("Set-Cookie");
    }
    return response;
}

// One client connection of the socket transport.
class TfxHttpConnection {
  public:
    explicit TfxHttpConnection(TTlsSettings tls) : FCurl(NewClient()), FTls(std::move(tls)) {}

    // Runs on the thread of the request; RequestState is set by the pool under its lock.
    std::shared_ptr<IfxHttpResponse> DoRequest(const TfxHttpRequestParams& params,
                                               const TfxHttpLimits& limits) {
        try {
            return Perform(FCurl.get(), params, THttpLibKind::Socket, FTls, limits);
        } catch (const EHttpProtocolError&) {
            throw;  // the connection itself is fine
        } catch (...) {
            FCurl = NewClient();  // drop a connection in an unknown state
            throw;
        }
    }

    bool RequestState = false;

  private:
    static CurlPtr NewClient() {
        CurlPtr curl = NewCurl();
        curl_easy_setopt(curl.get(), CURLOPT_COOKIEFILE, "");  // a cookie store of its own
        return curl;
    }

    CurlPtr FCurl;
    TTlsSettings FTls;
};

class TfxHttpLibSocket : public IfxHttpLib {
  public:
    std::shared_ptr<IfxHttpResponse> DoRequest(const TfxHttpRequestParams& params) override {
        TfxHttpConnection* connection = nullptr;
        TfxHttpLimits limits;
        {
            std::lock_guard lock(FMutex);
            limits = FLimits;
            for (auto it = FConnections.rbegin(); it != FConnections.rend(); ++it) {
                if (!(*it)->RequestState) {
                    connection = it->get();
                    break;
                }
            }
            if (!connection) {
                FConnections.push_back(std::make_unique<TfxHttpConnection>(FTls));
                connection = FConnections.back().get();
            }
            connection->RequestState = true;
        }
        struct Release {
            std::mutex& mutex;
            TfxHttpConnection* connection;
            ~Release() {
                std::lock_guard lock(mutex);
                connection->RequestState = false;
            }
        } release{FMutex, connection};
        return connection->DoRequest(params, limits);
    }

    bool SameError(const std::exception& error, int errCode) const override {
        if (errCode != kNoConnectionErrCode) {
            return false;
        }
        const auto* socketError = dynamic_cast<const ESocketError*>(&error);
        return socketError &&
               (socketError->LastError() == 10053 || socketError->LastError() == 10054 ||
                socketError->LastError() == 10061);
    }

    void SSLConfigure(const std::string& userCertFile, const std::string& userCertPassFile,
                      const std::string& userCertPass, const std::string& caCertFile) override {
        std::lock_guard lock(FMutex);
        FTls = {userCertFile, userCertPassFile, userCertPass, caCertFile};
    }

    void SetLimits(const TfxHttpLimits& limits) override {
        std::lock_guard lock(FMutex);
        FLimits = limits;
    }

    TfxHttpLimits Limits() const override {
        std::lock_guard lock(FMutex);
        return FLimits;
    }

    std::size_t ConnectionCount() {
        std::lock_guard lock(FMutex);
        return FConnections.size();
    }

  private:
    mutable std::mutex FMutex;
    std::vector<std::unique_ptr<TfxHttpConnection>> FConnections;  // guarded by FMutex
    TTlsSettings FTls;                                             // guarded by FMutex
    TfxHttpLimits FLimits;                                         // guarded by FMutex
};

class TfxHttpLibRequest : public IfxHttpLib {
  public:
    std::shared_ptr<IfxHttpResponse> DoRequest(const TfxHttpRequestParams& params) override {
        TTlsSettings tls;
        TfxHttpLimits limits;
        {
            std::lock_guard lock(FMutex);
            tls.UserCertFile = FClientCertLocation;
            limits = FLimits;
        }
        CurlPtr curl = NewCurl();
        return Perform(curl.get(), params, THttpLibKind::Request, tls, limits);
    }

    bool SameError(const std::exception& error, int errCode) const override {
        const auto* oleError = dynamic_cast<const EOleSysError*>(&error);
        return errCode == kNoConnectionErrCode && oleError &&
               oleError->ErrorCode() == kWinHttpCannotConnect;
    }

    void SSLConfigure(const std::string& userCertFile, const std::string&, const std::string&,
                      const std::string&) override {
        std::lock_guard lock(FMutex);
        FClientCertLocation = userCertFile;
    }

    void SetLimits(const TfxHttpLimits& limits) override {
        std::lock_guard lock(FMutex);
        FLimits = limits;
    }

    TfxHttpLimits Limits() const override {
        std::lock_guard lock(FMutex);
        return FLimits;
    }

  private:
    mutable std::mutex FMutex;
    std::string FClientCertLocation;  // guarded by FMutex
    TfxHttpLimits FLimits;            // guarded by FMutex
};

}  // namespace

std::string ResolveLocation(const std::string& url, const std::string& location) {
    std::string resolved = location;
    CURLU* parsed = curl_url();
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(parsed, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(parsed, CURLUPART_URL, &full, 0) == CURLUE_OK) {
            resolved = full;
            curl_free(full);
        }
    }
    curl_url_cleanup(parsed);
    return resolved;
}

namespace {

struct TOrigin {
    std::string Scheme;  // lower case
    std::string Host;    // lower case
    std::string Port;    // the scheme's default when the URL names none
};

// Parsed as libcurl parses the URL of a request (a missing scheme is guessed from the host);
// false when it is no URL.
bool OriginOf(const std::string& url, TOrigin& origin) {
    CURLU* parsed = curl_url();
    bool ok = parsed != nullptr &&
              curl_url_set(parsed, CURLUPART_URL, url.c_str(),
                           CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
        char* text = nullptr;
        if (ok && curl_url_get(parsed, which, &text, flags) == CURLUE_OK) {
            out = text;
            curl_free(text);
        }
    };
    part(CURLUPART_SCHEME, 0, origin.Scheme);
    part(CURLUPART_HOST, 0, origin.Host);
    part(CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.Port);
    curl_url_cleanup(parsed);
    origin.Scheme = FoldCase(origin.Scheme);
    origin.Host = FoldCase(origin.Host);
    return ok;
}

bool IsWebScheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https";
}

}  // namespace

void CheckRequestURL(const std::string& url) {
    TOrigin origin;
    if (!OriginOf(url, origin) || !IsWebScheme(origin.Scheme)) {
        throw Exception("Адрес сервера должен быть адресом http:// или https://: \"" + url + "\"");
    }
}

void CheckRedirect(const std::string& from, const std::string& to, std::string_view method) {
    TOrigin source;
    TOrigin target;
    OriginOf(from, source);
    if (!OriginOf(to, target) || !IsWebScheme(target.Scheme)) {
        throw Exception("Перенаправление на недопустимый адрес не выполняется: \"" + to + "\"");
    }
    if (source.Scheme == "https" && target.Scheme == "http") {
        throw Exception("Перенаправление с https на http не выполняется: \"" + to + "\"");
    }
    const bool sameOrigin =
        source.Scheme == target.Scheme && source.Host == target.Host && source.Port == target.Port;
    if (!sameOrigin && !EqualsNoCase(method, "GET")) {
        throw Exception("Перенаправление запроса на другой сервер не выполняется: \"" + to + "\"");
    }
}

std::shared_ptr<IfxHttpLib> CreateHttpLib(THttpLibKind kind) {
    if (kind == THttpLibKind::Request) {
        return std::make_shared<TfxHttpLibRequest>();
    }
    return std::make_shared<TfxHttpLibSocket>();
}

std::size_t HttpLibConnectionCount(IfxHttpLib& lib) {
    auto* socket = dynamic_cast<TfxHttpLibSocket*>(&lib);
    return socket ? socket->ConnectionCount() : 0;
}

}  // namespace velm

/*
 * Implements the request object and the helpers of the HTTP client layer: form encoding, header
 * lookup, answer text decoding and proxy discovery from the environment. Each Get or Post call of
 * TfxHttpRequest builds one TfxHttpRequestParams record. DoRequest then copies the object's proxy,
 * content type and header settings into it, checks the URL and hands it to the shared IfxHttpLib
 * transport, following 301 and 302 answers for up to five attempts. Clone copies the settings but
 * not the custom headers, so concurrent calls keep their own header lists.
 */
#include "client/serverconn/HTTPClient.h"

#include <fstream>

#include "client/common/StrUtils.h"
#include "client/common/Utils.h"
#include "platform/Environment.h"
#include "platform/TextCase.h"

namespace velm {

void TfxHttpRequestParams::Init(std::string_view method, std::string_view url) {
    *this = TfxHttpRequestParams();
    Method = method;
    URL = url;
}

std::string IfxHttpResponse::HeaderValue(std::string_view name) const {
    // A linear scan: lines without a colon are skipped, and both name and value are trimmed, so
    // "Location : /x" matches "location" and yields "/x".
    for (const auto& line : Headers()) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && EqualsNoCase(Trim(line.substr(0, colon)), name)) {
            return Trim(line.substr(colon + 1));
        }
    }
    return {};
}

THttpLibKind HttpLibKindFromSetting(std::string_view setting) {
    // Compares upper-cased text, so "winhttp" selects Request, while an empty setting or any other
    // text selects Socket.
    return UpperCase(setting) == "WINHTTP" ? THttpLibKind::Request : THttpLibKind::Socket;
}

std::string EncodeFormValue(std::string_view value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        const auto code = static_cast<unsigned char>(c);
        // The four ranges are the blank and the ASCII punctuation except '@' (64): ' ' (32)
        // becomes "%20" and '&' (38) "%26". Letters, digits, '@', control bytes below 32, byte 127
        // and bytes of 128 and above pass unchanged.
        const bool escape = (code >= 32 && code <= 47) || (code >= 58 && code <= 63) ||
                            (code >= 91 && code <= 96) || (code >= 123 && code <= 126);
        if (escape) {
            out.push_back('%');
            // High nibble, then low nibble: '?' (63, 0x3F) becomes "%3F".
            out.push_back(kHex[code >> 4]);
            out.push_back(kHex[code & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void TfxHttpParams::AddParam(std::string_view name, TfxHttpValue value) {
    // The first entry whose name matches (case ignored) is replaced in place, so an entry keeps
    // the position of its first insertion in GetURLStr.
    for (auto& param : FParams) {
        if (EqualsNoCase(param.Name, name)) {
            param.Value = std::move(value);
            return;
        }
    }
    FParams.push_back({std::string(name), std::move(value)});
}

void TfxHttpParams::Append(const TfxHttpParams& params) {
    // Goes through AddParam, so entries of `params` override entries of the same name already
    // here.
    for (const auto& param : params.FParams) {
        AddParam(param.Name, param.Value);
    }
}

std::string TfxHttpParams::GetURLStr() const {
    std::string out;
    for (std::size_t i = 0; i < FParams.size(); ++i) {
        if (i > 0) {
            out.push_back('&');
        }
        out += FParams[i].Name;
        const auto& value = FParams[i].Value;
        // A Null value emits the name alone, without "=", as in "a&b=1".
        if (std::holds_alternative<std::monostate>(value)) {
            continue;
        }
        out.push_back('=');
        if (const auto* date = std::get_if<TfxHttpDate>(&value)) {
            // Only text values pass through EncodeFormValue; dates and integers are written as
            // they are, and names are never encoded.
            out += DateTimeToText(date->Value);
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
            out += std::to_string(*number);
        } else {
            out += EncodeFormValue(std::get<std::string>(value));
        }
    }
    return out;
}

namespace {

std::string Utf16ToUtf8(std::string_view data, bool bigEndian) {
    std::string out;
    auto unit = [&](std::size_t i) -> char16_t {
        const auto a = static_cast<unsigned char>(data[i]);
        const auto b = static_cast<unsigned char>(data[i + 1]);
        return static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    };
    // The loop needs two bytes per unit, so an odd trailing byte is dropped.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        char32_t cp = unit(i);
        // The i + 3 check makes sure the following unit has both of its bytes before it is read.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < data.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the low
                // unit is consumed by the extra i += 2.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        AppendUtf8(out, cp);
    }
    return out;
}

class TfxHttpRequest : public IfxHttpRequest {
  public:
    explicit TfxHttpRequest(std::shared_ptr<IfxHttpLib> lib) : FLib(std::move(lib)) {}

    std::string GetProxyServer() const override { return FProxyServer; }
    void SetProxyServer(const std::string& value) override { FProxyServer = value; }
    std::string GetProxyPort() const override { return FProxyPort; }
    void SetProxyPort(const std::string& value) override { FProxyPort = value; }
    bool GetProxyAutoAuth() const override { return FProxyAutoAuth; }
    void SetProxyAutoAuth(bool value) override { FProxyAutoAuth = value; }
    std::string GetProxyUserName() const override { return FProxyUserName; }
    void SetProxyUserName(const std::string& value) override { FProxyUserName = value; }
    std::string GetProxyPassword() const override { return FProxyPassword; }
    void SetProxyPassword(const std::string& value) override { FProxyPassword = value; }
    std::string GetContentType() const override { return FContentType; }
    void SetContentType(const std::string& value) override { FContentType = value; }
    std::vector<std::string>& CustomHeaders() override { return FCustomHeaders; }

    bool Get(const std::string& url, const std::string& cookies,
             std::shared_ptr<IfxHttpResponse>& response) override {
        TfxHttpRequestParams params;
        params.Init("GET", url);
        params.Cookies = cookies;
        // The response is handed back even when the status is not 200, so the caller can inspect
        // it.
        response = DoRequest(params);
        return response->StatusCode() == 200;
    }

    bool GetString(const std::string& url, const std::string& cookies, std::string& text) override {
        std::shared_ptr<IfxHttpResponse> response;
        const bool ok = Get(url, cookies, response);
        // The text is filled even for a status other than 200; only the return value tells the two
        // apart.
        text = DocumentAsText(response->Document());
        return ok;
    }

    bool GetFile(const std::string& url, const std::string& fileName) override {
        std::shared_ptr<IfxHttpResponse> response;
        if (!Get(url, {}, response)) {
            return false;
        }
        // Reached only on status 200, so a failed download leaves any existing file untouched.
        std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
        file.write(response->Document().data(),
                   static_cast<std::streamsize>(response->Document().size()));
        file.close();
        // Open, write and close failures all show up in the stream state checked after close.
        if (!file) {
            RaiseLastOSError(fileName);
        }
        return true;
    }

    bool PostBinary(const std::string& url, std::string_view data, const std::string& cookies,
                    std::shared_ptr<IfxHttpResponse>& response) override {
        return Post(url, data, cookies, "application/octet-stream", response);
    }

    bool PostForm(const std::string& url, std::string_view text, const std::string& cookies,
                  std::shared_ptr<IfxHttpResponse>& response) override {
        return Post(url, text, cookies, "application/x-www-form-urlencoded;charset=utf-8",
                    response);
    }

    // One POST of a body with its content type; true for status 200.
    bool Post(const std::string& url, std::string_view body, const std::string& cookies,
              const char* contentType, std::shared_ptr<IfxHttpResponse>& response) {
        TfxHttpRequestParams params;
        params.Init("POST", url);
        params.URLData = body;
        params.Cookies = cookies;
        // This type only applies while FContentType is empty; DoRequest overrides it otherwise.
        params.ContentType = contentType;
        response = DoRequest(params);
        return response->StatusCode() == 200;
    }

    bool PostString(const std::string& url, std::string_view text, std::string& cookies,
                    std::string& answer) override {
        std::shared_ptr<IfxHttpResponse> response;
        // No cookies are sent, and `cookies` and `answer` are written only on status 200.
        const bool ok = PostForm(url, text, {}, response);
        if (ok) {
            answer = DocumentAsText(response->Document());
            cookies = response->Cookies();
        }
        return ok;
    }

    bool SameError(const std::exception& error, int errCode) const override {
        return FLib->SameError(error, errCode);
    }

    bool UseSystemProxy() override {
        std::string server, port;
        if (!GetSystemProxy(server, port)) {
            return false;
        }
        FProxyServer = server;
        FProxyPort = port;
        return true;
    }

    IfxHttpLib& Lib() override { return *FLib; }

    std::shared_ptr<IfxHttpRequest> Clone() const override {
        // The copy shares the same FLib, so both objects use one transport.
        auto copy = std::make_shared<TfxHttpRequest>(*this);
        copy->FCustomHeaders.clear();
        return copy;
    }

  private:
    std::shared_ptr<IfxHttpResponse> DoRequest(TfxHttpRequestParams& params) {
        params.ProxyServer = FProxyServer;
        params.ProxyPort = FProxyPort;
        params.ProxyAutoAuth = FProxyAutoAuth;
        params.ProxyUserName = FProxyUserName;
        params.ProxyPassword = FProxyPassword;
        if (!FContentType.empty()) {
            params.ContentType = FContentType;
        }
        // The record borrows the member list, so the headers must not change while the request
        // runs.
        params.CustomHeaders = &FCustomHeaders;
        // Runs after the settings are copied and before any transfer, so a URL that is not http or
        // https never reaches the transport.
        CheckRequestURL(params.URL);
        std::shared_ptr<IfxHttpResponse> response;
        for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
            response = FLib->DoRequest(params);
            const int status = response->StatusCode();
            // Only 301 and 302 are followed. The method and body are kept for the new URL, so a
            // POST is sent again to the target.
            if (status != 301 && status != 302) {
                break;
            }
            std::string target =
                ResolveLocation(params.URL, Trim(response->HeaderValue("Location")));
            // On attempts 1 to 4 the target is checked before it is used. After the fifth 301 or
            // 302 the loop ends, and that answer is returned.
            if (attempt < kMaxAttempts) {
                // The fifth answer is returned as it is, so only a target that is followed is
                // checked.
                CheckRedirect(params.URL, target, params.Method);
            }
            params.URL = std::move(target);
        }
        return response;
    }

    static constexpr int kMaxAttempts = 5;

    std::shared_ptr<IfxHttpLib> FLib;
    std::string FProxyServer;
    std::string FProxyPort;
    bool FProxyAutoAuth = false;
    std::string FProxyUserName;
    std::string FProxyPassword;
    std::string FContentType;
    std::vector<std::string> FCustomHeaders;
};

}  // namespace

std::string DocumentAsText(std::string_view document) {
    // Checks in turn for the UTF-8 mark (EF BB BF), then for UTF-16 little-endian (FF FE) and
    // big-endian (FE FF); each mark is removed.
    if (document.starts_with("\xEF\xBB\xBF")) {
        return std::string(document.substr(3));
    }
    if (document.starts_with("\xFF\xFE")) {
        return Utf16ToUtf8(document.substr(2), false);
    }
    if (document.starts_with("\xFE\xFF")) {
        return Utf16ToUtf8(document.substr(2), true);
    }
    return std::string(document);
}

bool GetSystemProxy(std::string& server, std::string& port) {
    server.clear();
    port.clear();
    std::string value;
    // The first variable set to non-blank text wins, in this order, so an https proxy takes
    // precedence over an http one.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (auto found = GetEnvironmentValue(name); found && !Trim(*found).empty()) {
            value = Trim(*found);
            break;
        }
    }
    if (const auto scheme = value.find("://"); scheme != std::string::npos) {
        value.erase(0, scheme + 3);
    }
    if (const auto at = value.rfind('@'); at != std::string::npos) {
        value.erase(0, at + 1);  // credentials never become part of the server name
    }
    if (const auto slash = value.find('/'); slash != std::string::npos) {
        value.resize(slash);
    }
    auto [host, portText] = SplitAtChar(value, ':');
    server = host;
    port = portText;
    // Both outputs are cleared at the start, so a false result leaves them empty; a value with no
    // host before ':' also gives false.
    return !server.empty();
}

std::shared_ptr<IfxHttpRequest> CreateHttpRequest(std::shared_ptr<IfxHttpLib> lib) {
    return std::make_shared<TfxHttpRequest>(std::move(lib));
}

}  // namespace velm

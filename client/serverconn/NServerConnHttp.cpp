/*
 * Carries each server operation as one HTTP POST. The constructor builds the transport and applies
 * proxy, TLS and transfer limits from settings. FormCall and BinaryCall put the method name and
 * session id on a cloned request. Call posts it, turns a lost connection into a server error and
 * unpacks compressed answers. FSessionID is shared by all calls and read when each request is
 * built.
 */
#include "client/serverconn/NServerConnHttp.h"

#include <type_traits>

#include "client/common/StrUtils.h"
#include "client/common/XMLText.h"
#include "client/serverconn/ClientIniParams.h"
#include "client/serverconn/CompressionUtils.h"
#include "client/serverconn/NError.h"
#include "platform/TextCase.h"

namespace velm {

// Without a file the section is ignored, and the name alone is looked up in the client settings.
std::string ReadConnectionSetting(const TIniFile* iniFile, std::string_view section,
                                  std::string_view name) {
    return iniFile ? iniFile->ReadString(section, name) : GetClientParam(name);
}

TfxHTTPConnection::TfxHTTPConnection(const TIniFile* iniFile) {
    auto setting = [&](std::string_view name) {
        return ReadConnectionSetting(iniFile, "HTTP", name);
    };
    const std::string lib = setting("HttpLib");
    // An empty HttpLib falls back to "INDY". FHTTP must exist before the proxy, TLS and limit
    // settings below are applied to it.
    FHTTP = CreateHttpRequest(CreateHttpLib(HttpLibKindFromSetting(lib.empty() ? "INDY" : lib)));
    FURL = setting("URL");
    ConfigureProxy(setting("ProxyEnable"), setting("ProxyServer"), setting("ProxyPort"),
                   setting("ProxyAuthentication"), setting("ProxyUser"), setting("ProxyPassword"));
    FHTTP->Lib().SSLConfigure(setting("ClientCertificate"), setting("ClientPrivateKey"),
                              setting("ClientPrivateKeyPass"), setting("CACertificate"));
    FHTTP->Lib().SetLimits(ReadHttpLimits(setting));
}

// Example: " 30 " sets 30, while "0", "-5", "abc" or a missing setting leave the default.
TfxHttpLimits ReadHttpLimits(const std::function<std::string(std::string_view)>& setting) {
    TfxHttpLimits limits;
    // A value that is missing, not a number or not positive keeps the default: every transfer
    // stays bounded whatever the file says.
    auto positive = [&](std::string_view name, auto& target) {
        const std::string text = Trim(setting(name));
        try {
            const std::int64_t value = text.empty() ? 0 : StrToInt(text);
            if (value > 0) {
                target = static_cast<std::remove_reference_t<decltype(target)>>(value);
            }
        } catch (const EConvertError&) {
        }
    };
    positive("ConnectTimeout", limits.ConnectTimeout);
    positive("StallTimeout", limits.StallTimeout);
    positive("TransferTimeout", limits.TransferTimeout);
    positive("MaxAnswerSize", limits.MaxAnswerSize);
    positive("MaxExpandedSize", limits.MaxExpandedSize);
    return limits;
}

void TfxHTTPConnection::ConfigureProxy(const std::string& enable, const std::string& server,
                                       const std::string& port, const std::string& authentication,
                                       const std::string& user, const std::string& password) {
    // Enabled by "TRUE" in any letter case, or by an empty switch with a server given. Enable ""
    // with server "proxy" uses it; enable "FALSE" never does.
    const bool used = EqualsNoCase(enable, "TRUE") || (enable.empty() && !server.empty());
    if (!used) {
        return;
    }
    // With no server the system proxy is used, and the port is ignored.
    if (server.empty()) {
        FHTTP->UseSystemProxy();
    } else {
        FHTTP->SetProxyServer(server);
        FHTTP->SetProxyPort(port);
    }
    const std::string auth = UpperCase(authentication);
    // Empty or AUTO selects automatic authentication; TRUE or MANUAL uses the configured user and
    // password. Any other text leaves the authentication settings untouched.
    if (auth.empty() || auth == "AUTO") {
        FHTTP->SetProxyAutoAuth(true);
    } else if (auth == "TRUE" || auth == "MANUAL") {
        FHTTP->SetProxyAutoAuth(false);
        FHTTP->SetProxyUserName(user);
        FHTTP->SetProxyPassword(password);
    }
}

// Posts body to FURL as binary or as a form. The errors raised for a failed status also pass
// through the catch below, so every failure is checked for a lost connection.
std::string TfxHTTPConnection::Call(IfxHttpRequest& request, bool binary, const std::string& body) {
    std::shared_ptr<IfxHttpResponse> response;
    try {
        const bool ok = binary ? request.PostBinary(FURL, body, {}, response)
                               : request.PostForm(FURL, body, {}, response);
        if (!ok) {
            // A server refusing for load is told apart on both transports: the request did not
            // run there and may go out again (the socket transport raises this itself).
            if (response->StatusCode() == kHttpServiceUnavailable) {
                throw EHttpProtocolError(kHttpServiceUnavailable, response->StatusText());
            }
            throw Exception(response->StatusText());
        }
    } catch (const std::exception& error) {
        // A lost connection becomes the error that the built-in handler offers to repeat.
        if (request.SameError(error, kNoConnectionErrCode)) {
            throw ENError("Нет соединения с сервером приложений.\r\r" + std::string(error.what()),
                          E_ABORT);
        }
        throw;
    }
    // Parts of files come through here many times over: a plain answer is not copied.
    std::string answer = response->TakeDocument();
    // Only answers that start with the gzip marker are expanded, bounded by MaxExpandedSize of
    // this request's transport.
    if (!answer.starts_with(kGzipV2Marker)) {
        return answer;
    }
    return DecompressData(answer, request.Lib().Limits().MaxExpandedSize);
}

std::string TfxHTTPConnection::FormCall(const std::string& method, const TfxHttpParams& params) {
    auto request = FHTTP->Clone();
    TfxHttpParams form;
    // The form starts with method and sessionid, then the caller's parameters in their order.
    form.AddParam("method", method);
    form.AddParam("sessionid", static_cast<std::int64_t>(FSessionID));
    form.Append(params);
    return Call(*request, false, form.GetURLStr());
}

std::string TfxHTTPConnection::BinaryCall(const std::string& method, const std::string& data) {
    auto request = FHTTP->Clone();
    // Method and session id travel as custom headers, since the body is the raw data.
    request->CustomHeaders().push_back("method=" + method);
    request->CustomHeaders().push_back("sessionid=" + std::to_string(FSessionID));
    return Call(*request, true, data);
}

std::string TfxHTTPConnection::ProcessJob(const std::string& task, bool compress) {
    // A compressed task goes as a binary body; an uncompressed one goes as the form parameter
    // "task".
    if (compress) {
        return BinaryCall("job_process", CompressData(task));
    }
    TfxHttpParams params;
    params.AddParam("task", task);
    return FormCall("job_process", params);
}

std::int32_t TfxHTTPConnection::StartJob(const std::string& task) {
    TfxHttpParams params;
    params.AddParam("task", task);
    // The job id is read from the job_id attribute of the answer text.
    return ExtractIntVal(FormCall("job_start", params), "job_id=\"", "\"");
}

bool TfxHTTPConnection::CancelJob(std::int32_t jobID) {
    TfxHttpParams params;
    params.AddParam("job_id", static_cast<std::int64_t>(jobID));
    // Counts as cancelled when the ok attribute reads as a number greater than zero.
    return ExtractIntVal(FormCall("job_cancel", params), "ok=\"", "\"") > 0;
}

TNServerVariant TfxHTTPConnection::GetJobStatus(std::int32_t jobID) {
    TfxHttpParams params;
    params.AddParam("job_id", static_cast<std::int64_t>(jobID));
    // The answer text is returned as the status without further parsing.
    return FormCall("job_get_status", params);
}

std::string TfxHTTPConnection::FetchJob(std::int32_t jobID) {
    TfxHttpParams params;
    params.AddParam("job_id", static_cast<std::int64_t>(jobID));
    return FormCall("job_fetch", params);
}

TNServerVariant TfxHTTPConnection::GetMetadata(const std::string& providerName) {
    TfxHttpParams params;
    params.AddParam("provider_name", providerName);
    return FormCall("get_metadata", params);
}

}  // namespace velm

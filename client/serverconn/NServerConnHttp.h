// The HTTP kind of the application-server connection: every operation is one POST to the
// configured URL, as a form call or (a compressed ProcessJob) as a binary call.
//
// Each call runs on a request object of its own over the shared transport, so the main thread
// and a background job may call at the same time. The session id is written by the session's
// login and close on the main thread only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "client/common/IniFile.h"
#include "client/serverconn/HTTPClient.h"
#include "client/serverconn/NServerIntf.h"

namespace velm {

// The connection setting: from the section of the settings file when one is given, else from
// the merged client settings by the same name.
std::string ReadConnectionSetting(const TIniFile* iniFile, std::string_view section,
                                  std::string_view name);

// The bounds of the transfers from the settings "ConnectTimeout", "StallTimeout",
// "TransferTimeout" (seconds), "MaxAnswerSize" and "MaxExpandedSize" (bytes); a setting that is
// missing, not a number or not positive keeps its default (TfxHttpLimits).
TfxHttpLimits ReadHttpLimits(const std::function<std::string(std::string_view)>& setting);

class TfxHTTPConnection : public INServerConnection {
  public:
    // Settings from section "HTTP" of the file, or from the merged client settings.
    explicit TfxHTTPConnection(const TIniFile* iniFile);

    std::string GetConnectionMode() override { return "HTTP"; }
    void Connect(const std::string&, bool) override {}
    void Disconnect() override { FSessionID = 0; }
    void SetSessionID(std::int64_t id) override { FSessionID = id; }
    void BeforeLogout() override {}
    std::string ProcessJob(const std::string& task, bool compress) override;
    std::int32_t StartJob(const std::string& task) override;
    bool CancelJob(std::int32_t jobID) override;
    TNServerVariant GetJobStatus(std::int32_t jobID) override;
    std::string FetchJob(std::int32_t jobID) override;
    TNServerVariant GetMetadata(const std::string& providerName) override;

    // Proxy settings as the INI gives them.
    void ConfigureProxy(const std::string& enable, const std::string& server,
                        const std::string& port, const std::string& authentication,
                        const std::string& user, const std::string& password);

    IfxHttpRequest& HTTP() { return *FHTTP; }
    const std::string& URL() const { return FURL; }

  private:
    std::string FormCall(const std::string& method, const TfxHttpParams& params);
    std::string BinaryCall(const std::string& method, const std::string& data);
    std::string Call(IfxHttpRequest& request, bool binary, const std::string& body);

    std::shared_ptr<IfxHttpRequest> FHTTP;
    std::string FURL;
    std::atomic<std::int64_t> FSessionID{0};
};

}  // namespace velm

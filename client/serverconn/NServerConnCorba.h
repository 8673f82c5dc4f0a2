// The CORBA kind of the application-server connection, made for every server mode other than
// "HTTP". It does no networking itself: it drives four objects of the server-interface library
// corvo ("corvo.so", interfaces in CORVOLib_TLB.h), created through the COM class table
// (client/common/KsComObj.h), so that a private copy registered at start-up is used in place of
// the file in the client folder.
//
// Ownership: the connection holds one reference of each corvo object from `Connect` to
// `Disconnect` (or its destruction). Threads: `Connect`, `Disconnect` and `SetSessionID` run on
// the main thread; the job calls may come from the main thread and one background job at once,
// which the library accepts. Failed library calls are EOleException with the library's text.
#pragma once

#include <memory>
#include <string>

#include "client/common/ComAbi.h"
#include "client/common/IniFile.h"
#include "client/serverconn/CORVOLib_TLB.h"
#include "client/serverconn/NServerIntf.h"

namespace velm {

class TCorbaIntf : public INServerConnection {
  public:
    // Settings from section "CORBA" of the file, or from the merged client settings.
    explicit TCorbaIntf(const TIniFile* iniFile);
    // The three locations directly, without TLS.
    TCorbaIntf(const std::string& sessionProviderLocation,
               const std::string& dataSetProviderLocation,
               const std::string& transactEngineLocation);
    ~TCorbaIntf() override;

    std::string GetConnectionMode() override { return "CORBA"; }
    void Connect(const std::string& userName, bool byCertificate) override;
    void Disconnect() override;
    void SetSessionID(std::int64_t id) override;
    void BeforeLogout() override;
    std::string ProcessJob(const std::string& task, bool compress) override;
    std::int32_t StartJob(const std::string& task) override;
    bool CancelJob(std::int32_t jobID) override;
    TNServerVariant GetJobStatus(std::int32_t jobID) override;
    std::string FetchJob(std::int32_t jobID) override;
    TNServerVariant GetMetadata(const std::string& providerName) override;

    const std::string& SessionProviderLocation() const { return FSessionProviderLocation; }
    const std::string& DataSetProviderLocation() const { return FDataSetProviderLocation; }
    const std::string& TransactEngineLocation() const { return FTransactEngineLocation; }
    bool UseSSL() const { return FUseSSL; }

  private:
    void Check(com::HRESULT code) const;
    std::string BlockCall(bool fetch, std::int32_t jobID, const std::string& data);

    std::string FSessionProviderLocation;
    std::string FDataSetProviderLocation;
    std::string FTransactEngineLocation;
    std::string FSSLCertificateProviderName;
    bool FUseSSL = false;
    com::TComPtr<corvo::IORBProvider> FOrb;
    com::TComPtr<corvo::ISessionProvider> FSessionProvider;
    com::TComPtr<corvo::IDataSetProvider> FDataSetProvider;
    com::TComPtr<corvo::ITransactEngine> FTransactEngine;
    // The file the objects came from, to ask it for the text of a failed call.
    std::string FLibraryFile;
};

// Settings from section "CORBA" of the file, or from the merged client settings.
std::shared_ptr<INServerConnection> CreateCorbaConnection(const TIniFile* iniFile);

// The converted variant array of a library answer: texts of the elements of a one-dimensional
// array (integers in decimal, Booleans as "1"/"0").
std::vector<std::string> VariantArrayToStrings(const com::TComVariant& value);

}  // namespace velm

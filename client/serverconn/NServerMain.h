// The client's session with the application server (`TNServer`): the connection kind chosen from
// the settings, the logins, the session attributes, the request envelope, and the routines that
// build, run and post-process requests.
//
// `GlobalServer` is the process-wide session, created with the module and destroyed at its end.
// A session is driven from the main thread; while a request runs as a server job its background
// task calls ProcessJob, GetJobStatus, FetchJob and CancelJob of the same session, which only
// pass through to the connection (which accepts concurrent calls).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/common/DateTime.h"
#include "client/common/IniFile.h"
#include "client/common/XMLNode.h"
#include "client/serverconn/NServerData.h"
#include "client/serverconn/NServerIntf.h"

namespace velm {

inline constexpr int ProcTypeProvider = 1;
inline constexpr int ProcTypeReference = 2;

// Called with the login answer when the user has several accounts; returns the chosen user id.
using TAuthCallback = std::function<void(const TXMLNode& answer, std::string& userID)>;

class TNServer {
  public:
    TNServer();
    ~TNServer();
    TNServer(const TNServer&) = delete;
    TNServer& operator=(const TNServer&) = delete;

    // The upper-cased "ServerMode" of section SERVER of the file, or of the merged client
    // settings without one.
    static std::string GetServerMode(const TIniFile* iniFile);
    // "HTTP" makes the HTTP connection, every other mode the CORBA connection.
    void Init(const TIniFile* iniFile);
    void Init(std::shared_ptr<INServerConnection> connection);
    // Closes the session (errors swallowed) and drops the connection.
    void Done();
    void CheckInit() const;
    void CheckActive() const;
    void CheckInactive() const;

    void Open(const std::string& userName, const std::string& password, std::int64_t budgetID,
              TDateTime workDate);
    void Open(const std::string& userName, const std::string& password,
              const std::string& newPassword, std::int64_t budgetID, TDateTime workDate);
    void Open(const std::string& userName, const std::string& password, std::int64_t budgetID,
              TDateTime workDate, TAuthCallback chooseAccounts);
    void Open(const std::string& userName, const std::string& password,
              const std::string& newPassword, std::int64_t budgetID, TDateTime workDate,
              TAuthCallback chooseAccounts);
    // Token login; the budget id is a decimal text.
    void Open(const std::string& userName, const std::string& token, const std::string& userID,
              const std::string& budgetID, TDateTime workDate);
    void OpenCert(const std::string& userName, const std::string& keyPhrase,
                  const std::string& signedPhrase, const std::string& certSN,
                  const std::string& certIssuerSN, const std::string& certFingerPrint,
                  const std::string& certEncodedBlob, std::int64_t budgetID, TDateTime workDate,
                  TAuthCallback chooseAccounts);
    void OpenOAuth(std::int64_t budgetID, TDateTime workDate, TAuthCallback chooseAccounts,
                   const std::string& code);
    // The anonymous session of user "nobody".
    void OpenNoBody();
    void Close(bool raiseMode);

    bool AcquireInteractive();
    void DisableInteractive() { ++FInteractiveLockCount; }
    void EnableInteractive() { --FInteractiveLockCount; }

    void ProcessJob(const std::string& task, std::string& data);
    std::int32_t StartJob(const std::string& task);
    bool CancelJob(std::int32_t jobID);
    void GetJobStatus(std::int32_t jobID, TNServerJobStatus& data);
    void FetchJob(std::int32_t jobID, std::string& data);
    // The field descriptions of a provider, from the XML text (HTTP) or the arrays (CORBA).
    void GetMetadata(const std::string& AProviderName, TNServerMetadata& Data);
    // A block of rows of a provider's dataset (a DATASETFETCH request): the rows, field first.
    TNVariant Fetch(const std::string& ProviderName, const TNVariant& paramNames,
                    const TNVariant& paramValues, const TNVariant& fields,
                    const TNVariant& indexFieldNames, const TNVariant& indexFieldValues,
                    std::int32_t maxRows, const TNVariant& headFields, TNVariant& header,
                    bool& finished, TCurrency& dataVersion, std::int32_t& recordCount,
                    TNVariant& deletedRecords);
    // Runs the request as a job; `sentAhead` stands for the answer of its first sending (see
    // SendAhead).
    void ExecJob(const TXMLNode& doc, bool wait, TNServerJobResultProc resultProc,
                 INServerJobPtr& job, std::optional<std::string> sentAhead = std::nullopt);

    // Sending ahead: requests that the caller sends from threads of its own while it works on
    // earlier answers, and later hands to ExecSentAhead in its own order.
    // The text of the request as a synchronous execution sends it (the envelope stamped).
    std::string StampedRequestText(const TXMLNode& doc) const;
    // Sends the text as ProcessJob does, from any thread; the outcome is the answer, or the
    // client-made text of the failure (ExceptionResultText) as a job would record it. `busy` is
    // set, and the outcome empty, when the server refused the request for load (HTTP 503): the
    // request did not run and may go out again.
    std::string SendAhead(const std::string& text, bool& busy);
    // How many get_file requests the update keeps in flight: the setting "DownloadWindow" of the
    // HTTP connection, 1 to 16, 8 when it is missing or not a number; always 1 over CORBA.
    int DownloadWindow() const { return FDownloadWindow; }

    bool Initialized() const { return FIntf != nullptr; }
    bool Active() const { return FActive; }
    std::int64_t SessionID() const { return FSessionID; }
    const std::string& UserName() const { return FUserName; }
    const std::string& BudgetCaption() const { return FBudgetCaption; }
    bool BudgetIsLocal() const { return FBudgetIsLocal; }
    std::int32_t BudgetYear() const { return FBudgetYear; }
    std::int64_t Budget_ID() const { return FBudget_ID; }
    TDateTime WorkDate() const { return FWorkDate; }
    bool ClientCompression() const { return FClientCompression; }
    bool ServerCompression() const { return FServerCompression; }
    bool Interactive() const { return FInteractive; }
    void SetInteractive(bool value) { FInteractive = value; }
    std::string GetConnectionMode() const;
    std::string ConnectionMode() const { return GetConnectionMode(); }
    const std::shared_ptr<INServerConnection>& Intf() const { return FIntf; }

  private:
    void Login(const std::string& connectUser, bool byCertificate,
               const std::function<void()>& requests);
    void CheckSessions(const std::string& login, const std::string& userID,
                       const std::string& fingerPrint, const std::string& shownName);
    void LoginAnswer(const TXMLNode& answer, const std::string& fingerPrint,
                     const std::string& shownName, std::int64_t budgetID, TDateTime workDate,
                     const TAuthCallback& chooseAccounts);
    void TokenLogin(const std::string& token, const std::string& userID, std::int64_t budgetID,
                    TDateTime workDate);
    void TakeSessionAttributes(const TXMLNode& answer, std::int64_t budgetID, TDateTime workDate);

    std::shared_ptr<INServerConnection> FIntf;
    std::int64_t FSessionID = 0;
    bool FActive = false;
    std::string FUserName;
    std::string FBudgetCaption;
    bool FBudgetIsLocal = false;
    std::int32_t FBudgetYear = 0;
    std::int64_t FBudget_ID = 0;
    TDateTime FWorkDate = 0;
    bool FInteractive = false;
    std::int32_t FInteractiveLockCount = 0;
    bool FClientCompression = true;
    bool FServerCompression = true;
    int FDownloadWindow = 1;
};

// The process-wide session; it may be replaced for a while (the update server) and put back.
extern TNServer* GlobalServer;

// The request envelope.
std::string ComputeTrustCode(const TXMLNode& element);
// Stamps "timeout" (asynchronous executions without one), "TRUST_CODE", "IS_TOLVEN_CLIENT" and
// "compress_result" on the element.
void StampRequest(const TXMLNode& element, bool async, bool serverCompression);
// A date attribute of a request element: "YYYY-MM-DD" when the day number is positive, then
// "T" and "HH:MM:SS.ZZZ" when the time of day is not midnight; the time alone when the day number
// is not positive, so a date before 1899-12-30 is never written (DateTimeToText writes it).
std::string EnvelopeDateText(TDateTime value);
// "ver3:" and the upper-case MD5 of the password's Windows-1251 bytes.
std::string PasswordTransform(std::string_view password);
// Lower- or upper-case hexadecimal MD5 of the bytes.
std::string MD5Hex(std::string_view data, bool upperCase);
// UTF-8 text as Windows-1251 bytes; characters without a code there become "?".
std::string Utf8ToCp1251(std::string_view text);

// A new request element wrapped in a task bound to the session.
INServerTaskPtr GetNServerTaskIntf(TNServer* server, int procType, const std::string& name,
                                   const std::string& action);
INServerTaskPtr GetNServerTaskIntf(TNServer* server, const TXMLNode& element);
INServerTaskPtr GetNServerTaskIntf(int procType, const std::string& name,
                                   const std::string& action);
INServerTaskPtr GetNServerTaskIntf(const TXMLNode& element);

// Runs the request text on GlobalServer synchronously and returns the answer text.
std::string ExecXML(const std::string& xml);
// Shows the warnings and hints of an answer and returns the document without them (a document
// node; empty for an empty text). The document keeps the text and points into it.
TXMLNode ProcessXMLResult(std::string text);
// The same for an answer already parsed: its document element.
TXMLNode ProcessXMLResultElement(TXMLNode element);
std::string ProcessXMLResultText(const std::string& text);
void ShowResultMessages(const std::string& warnings, const std::string& hints);
// The text shown for a failed request.
std::string GetErrorMessage(const std::exception& error);

}  // namespace velm

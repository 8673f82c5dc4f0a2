/*
 * Keeps the process-wide server session: it picks the connection kind from settings, logs in by
 * password, token, certificate or authorisation code, logs out, and passes job calls to the
 * connection. Login runs a caller's block of SESSIONPROVIDER requests between Connect and marking
 * the session active, and disconnects again if any step throws. The same code stamps requests with
 * a password digest, trust code and envelope date text. It also processes XML answers, gathering
 * their WARNINGS and HINTS, taking those elements out and showing the text. Task builders fall
 * back to the global session when none is given.
 */
#include "client/serverconn/NServerMain.h"

#include <iconv.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_set>

#include "client/common/BootLog.h"
#include "client/common/NXMLUtils.h"
#include "client/common/StrUtils.h"
#include "client/common/Utils.h"
#include "client/common/XMLUtils.h"
#include "client/serverconn/ClientIniParams.h"
#include "client/serverconn/HTTPClient.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerConnCorba.h"
#include "client/serverconn/NServerConnHttp.h"
#include "client/serverconn/NServerExec.h"
#include "client/serverconn/NServerHandlers.h"
#include "client/serverconn/NServerJobs.h"
#include "client/serverconn/NServerResult.h"
#include "client/ui/Dialogs.h"
#include "client/ui/Dlgs.h"
#include "client/ui/MainThread.h"
#include "platform/TextCase.h"

namespace velm {

namespace {

// The HTTP DownloadWindow default and the upper bound of its setting; other modes use 1.
constexpr int kDefaultDownloadWindow = 8;
constexpr int kMaxDownloadWindow = 16;

// Shown when the server will not let the existing session be replaced; the two %s take the login
// kind word and the login or shown name.
constexpr const char* kSessionExistsForbidden =
    "Для пользователя с %s '%s' уже существует открытая сессия. Вход в систему невозможен.";
// Asked when the server allows replacing the existing session.
constexpr const char* kSessionExistsConfirm =
    "Для пользователя с %s '%s' уже существует открытая сессия, которая будет закрыта в случае "
    "создания новой. Продолжить с закрытием старой сессии?";

std::string Format2(const char* format, const std::string& a, const std::string& b) {
    // A null buffer only measures; the second call writes into a string of that size, whose
    // terminator slot takes the extra byte.
    const int size = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, format, a.c_str(), b.c_str());
    return text;
}

bool FlagSetting(const std::string& text) {
    // A missing setting counts as on, and "true" in any letter case is on; anything else, "1"
    // included, is off.
    return text.empty() || EqualsNoCase(text, "TRUE");
}

std::string ServerSetting(const TIniFile* iniFile, std::string_view name) {
    // Without an ini file the value comes from the client parameters.
    return iniFile ? iniFile->ReadString("SERVER", name) : GetClientParam(name);
}

// A new SESSIONPROVIDER request on the session.
INServerTaskPtr SessionRequest(TNServer* server, const std::string& action) {
    return GetNServerTaskIntf(server, ProcTypeProvider, "SESSIONPROVIDER", action);
}

// The process-wide session; made after the main-thread state, the dialog provider and the
// handler registry, so that it is destroyed (and logs out) before them.
std::unique_ptr<TNServer> MakeGlobalServer() {
    IsMainThread();
    Dialogs();
    InstallNServerHandlers();
    return std::make_unique<TNServer>();
}
std::unique_ptr<TNServer> gGlobalServerOwner = MakeGlobalServer();

}  // namespace

// Defined after its owner in the same file, so the owner is already constructed when this pointer
// is taken.
TNServer* GlobalServer = gGlobalServerOwner.get();

std::string MD5Hex(std::string_view data, bool upperCase) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw Exception("MD5 digest failed");
    }
    // MD5 yields 16 bytes, written as 32 hex digits; byte 0xAB becomes "AB" or "ab" by upperCase.
    const char* hex = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

std::string Utf8ToCp1251(std::string_view text) {
    iconv_t cd = iconv_open("CP1251", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        RaiseLastOSError("iconv CP1251");
    }
    std::string out;
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char buffer[256];
    // Converts in 256-byte chunks. E2BIG only means the chunk filled, so the loop appends what was
    // written and goes on.
    while (inLeft > 0) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof(buffer);
        const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, sizeof(buffer) - outLeft);
        // iconv leaves `in` at the bad sequence. The lead byte and its continuation bytes
        // (10xxxxxx) are skipped, so a three-byte character without a CP1251 value becomes a
        // single "?".
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // A character without a code page value, or broken UTF-8: one "?" for it.
            out.push_back('?');
            std::size_t skip = 1;
            while (skip < inLeft && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) {
                ++skip;
            }
            in += skip;
            inLeft -= skip;
        }
    }
    iconv_close(cd);
    return out;
}

std::string PasswordTransform(std::string_view password) {
    // The result is "ver3:" with the upper-case MD5 of the CP1251 bytes; the CP1251 copy is wiped
    // once hashed.
    std::string bytes = Utf8ToCp1251(password);
    std::string digest = "ver3:" + MD5Hex(bytes, true);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return digest;
}

std::string ComputeTrustCode(const TXMLNode& element) {
    // Lower-case MD5 of the element name followed by six attribute values. A missing attribute
    // adds nothing, so <TASK action="x"/> hashes "TASKx".
    std::string text = element.Name();
    for (const char* name :
         {"action", "ID", "VERSION", "DOCUMENT_ID", "DOCUMENTCLASS_ID", "ref_name"}) {
        text += element.Raw().attribute(name).value();
    }
    return MD5Hex(text, false);
}

void StampRequest(const TXMLNode& element, bool async, bool serverCompression) {
    // Only asynchronous requests get a default timeout, and one already present is kept.
    if (async && !element.Raw().attribute("timeout")) {
        element.SetAttr("timeout", "1000");
    }
    // None of the attributes set here feed the trust code, so computing it first does not change
    // the hash.
    element.SetAttr("TRUST_CODE", ComputeTrustCode(element));
    element.SetAttr("IS_TOLVEN_CLIENT", "1");
    element.SetAttr("compress_result", serverCompression ? "1" : "0");
}

std::string EnvelopeDateText(TDateTime value) {
    // Rounded to whole milliseconds. A positive day number goes out as full date and time; for day
    // zero or below only the time of day is sent, and a zero time gives empty text. For example,
    // 1.5 is sent as is, -1.25 has day -1 so only its fraction 0.25 is sent, and 0.0 gives an
    // empty string.
    const auto total = static_cast<std::int64_t>(std::llround(value * kMSecsPerDay));
    if (total / kMSecsPerDay > 0) {
        return DateTimeToText(value);  // the same rules once the day number is positive
    }
    const std::int64_t time = total < 0 ? -total % kMSecsPerDay : total % kMSecsPerDay;
    return time == 0
               ? std::string()
               : DateTimeToText(static_cast<double>(time) / static_cast<double>(kMSecsPerDay));
}

TNServer::TNServer() = default;

TNServer::~TNServer() {
    // A destructor must not throw, so a failing logout at exit is dropped.
    try {
        Done();
    } catch (...) {
    }
}

std::string TNServer::GetServerMode(const TIniFile* iniFile) {
    return UpperCase(ServerSetting(iniFile, "ServerMode"));
}

void TNServer::Init(const TIniFile* iniFile) {
    const std::string mode = GetServerMode(iniFile);
    std::shared_ptr<INServerConnection> connection;
    // Only "HTTP", upper-cased first so any letter case matches, selects the HTTP connection;
    // every other value, an empty one included, selects CORBA.
    if (mode == "HTTP") {
        connection = std::make_shared<TfxHTTPConnection>(iniFile);
    } else {
        connection = CreateCorbaConnection(iniFile);
    }
    Init(std::move(connection));
    FInteractive = FlagSetting(ServerSetting(iniFile, "Interactive"));
    FServerCompression = FlagSetting(ServerSetting(iniFile, "ServerCompression"));
    FClientCompression = FlagSetting(ServerSetting(iniFile, "ClientCompression"));
    // Non-HTTP modes keep a window of 1.
    FDownloadWindow = 1;
    if (mode == "HTTP") {
        FDownloadWindow = kDefaultDownloadWindow;
        try {
            // An unparsable value leaves the default 8 through the EConvertError catch; numbers
            // are clamped, so "0" gives 1 and "40" gives 16.
            const std::string text = Trim(ReadConnectionSetting(iniFile, "HTTP", "DownloadWindow"));
            if (!text.empty()) {
                FDownloadWindow = static_cast<int>(
                    std::clamp<std::int64_t>(StrToInt(text), 1, kMaxDownloadWindow));
            }
        } catch (const EConvertError&) {
        }
    }
}

void TNServer::Init(std::shared_ptr<INServerConnection> connection) {
    // Done logs out of an open session on the old connection before it is replaced.
    Done();
    FIntf = std::move(connection);
}

void TNServer::Done() {
    try {
        // Close(false) does not raise, and the catch absorbs anything it lets through, so Done
        // does not throw from the logout.
        Close(false);
    } catch (...) {
    }
    FIntf = nullptr;
}

void TNServer::CheckInit() const {
    if (!Initialized()) {
        throw Exception("Server connection is not initialized");
    }
}

void TNServer::CheckActive() const {
    if (!FActive) {
        throw Exception("Server connection not active");
    }
}

void TNServer::CheckInactive() const {
    if (FActive) {
        throw Exception("Server connection already active");
    }
}

std::string TNServer::GetConnectionMode() const {
    return FIntf ? FIntf->GetConnectionMode() : std::string();
}

void TNServer::Login(const std::string& connectUser, bool byCertificate,
                     const std::function<void()>& requests) {
    CheckInactive();
    if (!Initialized()) {
        // A first login without Init reads the client parameters.
        Init(static_cast<const TIniFile*>(nullptr));
    }
    try {
        // Connect comes first because the requests need the connection. SetSessionID comes last
        // because FSessionID is set by TakeSessionAttributes inside the requests.
        FIntf->Connect(connectUser, byCertificate);
        requests();
        FIntf->SetSessionID(FSessionID);
    } catch (...) {
        // On any failure the connection is disconnected, a second error is ignored, and the first
        // is rethrown; FActive becomes true only after all three steps succeed.
        FActive = false;
        try {
            FIntf->Disconnect();
        } catch (...) {
        }
        throw;
    }
    FActive = true;
}

void TNServer::CheckSessions(const std::string& login, const std::string& userID,
                             const std::string& fingerPrint, const std::string& shownName) {
    auto task = SessionRequest(this, "check_sessions_count");
    task->SetAttribute("LOGIN", login);
    if (!userID.empty()) {
        task->SetAttribute("USER_ID", userID);
    }
    task->SetAttribute("CERTFINGERPRINT", fingerPrint);
    const TXMLNode answer = task->Exec();
    // Anything but "1" means no open session exists and nothing is asked.
    if (GetAttrDef(answer, "session_already_exists", "") != "1") {
        return;
    }
    const bool byLogin = !login.empty();
    // The word depends on whether a login was given; for a certificate login the shown name is
    // used, which OpenCert sets to the certificate serial number.
    const std::string kind = byLogin ? "логином" : "сертификатом";
    const std::string name = byLogin ? login : shownName;
    // "0" forbids the login with an ENError coded -1. Otherwise the user is asked, with No as the
    // default, and declining aborts silently with EAbort.
    if (GetAttrDef(answer, "can_overwrite_session", "") == "0") {
        throw ENError(Format2(kSessionExistsForbidden, kind, name), -1);
    }
    if (!TDlg::Confirm(Format2(kSessionExistsConfirm, kind, name), false)) {
        throw EAbort();
    }
}

void TNServer::TakeSessionAttributes(const TXMLNode& answer, std::int64_t budgetID,
                                     TDateTime workDate) {
    FSessionID = StrToInt64(GetAttrDef(answer, "SESSION_ID", ""));
    FUserName = GetAttrDef(answer, "USER_NAME", "");
    FBudgetCaption = GetAttrDef(answer, "BUDGET_CAPTION", "");
    FBudgetYear = StrToInt(GetAttrDef(answer, "BUDGET_YEAR", ""));
    FBudgetIsLocal = GetAttrDef(answer, "IS_LOCAL", "") == "1";
    FWorkDate = workDate;
    FBudget_ID = budgetID;
}

void TNServer::LoginAnswer(const TXMLNode& answer, const std::string& fingerPrint,
                           const std::string& shownName, std::int64_t budgetID, TDateTime workDate,
                           const TAuthCallback& chooseAccounts) {
    TXMLValue token;
    // A TOKEN means the answer lists accounts instead of a session. The callback picks a user ID,
    // sessions are checked for it, and a second login by token gets the session. Without a
    // callback the login is aborted.
    if (GetAttr(answer, "TOKEN", token)) {
        if (!chooseAccounts) {
            throw EAbort();
        }
        std::string userID;
        chooseAccounts(answer, userID);
        CheckSessions({}, userID, fingerPrint, shownName);
        TokenLogin(XMLValueToStr(token), userID, budgetID, workDate);
        return;
    }
    TakeSessionAttributes(answer, budgetID, workDate);
}

void TNServer::TokenLogin(const std::string& token, const std::string& userID,
                          std::int64_t budgetID, TDateTime workDate) {
    auto task = SessionRequest(this, "login");
    task->SetAttribute("USER_ID", userID);
    task->SetAttribute("TOKEN", token);
    task->SetAttribute("BUDGET_ID", std::to_string(budgetID));
    task->SetAttribute("CURDATE", EnvelopeDateText(workDate));
    TakeSessionAttributes(task->Exec(), budgetID, workDate);
}

void TNServer::Open(const std::string& userName, const std::string& password, std::int64_t budgetID,
                    TDateTime workDate) {
    Open(userName, password, std::string(), budgetID, workDate, TAuthCallback());
}

void TNServer::Open(const std::string& userName, const std::string& password,
                    const std::string& newPassword, std::int64_t budgetID, TDateTime workDate) {
    Open(userName, password, newPassword, budgetID, workDate, TAuthCallback());
}

void TNServer::Open(const std::string& userName, const std::string& password, std::int64_t budgetID,
                    TDateTime workDate, TAuthCallback chooseAccounts) {
    Open(userName, password, std::string(), budgetID, workDate, std::move(chooseAccounts));
}

void TNServer::Open(const std::string& userName, const std::string& password,
                    const std::string& newPassword, std::int64_t budgetID, TDateTime workDate,
                    TAuthCallback chooseAccounts) {
    // All other password Open overloads land here. Sessions are checked before the password is
    // sent, and a new password is transformed like the old one.
    Login(userName, false, [&] {
        CheckSessions(userName, {}, {}, {});
        auto task = SessionRequest(this, "authentication");
        task->SetAttribute("LOGIN", userName);
        task->SetAttribute("PASSWORD", PasswordTransform(password));
        if (!newPassword.empty()) {
            task->SetAttribute("NEW_PASSWORD", PasswordTransform(newPassword));
        }
        task->SetAttribute("BUDGET_ID", std::to_string(budgetID));
        task->SetAttribute("CURDATE", EnvelopeDateText(workDate));
        LoginAnswer(task->Exec(), {}, {}, budgetID, workDate, chooseAccounts);
    });
}

void TNServer::Open(const std::string& userName, const std::string& token,
                    const std::string& userID, const std::string& budgetID, TDateTime workDate) {
    // Converted before Login, so a bad budget id fails before Connect.
    const std::int64_t budget = StrToInt64(budgetID);
    Login(userName, false, [&] { TokenLogin(token, userID, budget, workDate); });
}

void TNServer::OpenCert(const std::string& userName, const std::string& keyPhrase,
                        const std::string& signedPhrase, const std::string& certSN,
                        const std::string& certIssuerSN, const std::string& certFingerPrint,
                        const std::string& certEncodedBlob, std::int64_t budgetID,
                        TDateTime workDate, TAuthCallback chooseAccounts) {
    Login(userName, true, [&] {
        auto verify = GetNServerTaskIntf(this, ProcTypeProvider, "PUBLIC", "verify_cert");
        verify->SetAttribute("signFormat", "0");
        verify->SetAttribute("cert", certEncodedBlob);
        std::string unused;
        // The certificate is verified first; a rejection throws, and Login disconnects. Sessions
        // are then checked by fingerprint.
        verify->Exec(unused);
        CheckSessions({}, {}, certFingerPrint, certSN);
        auto task = SessionRequest(this, "crtlogin");
        task->SetAttribute("LOGIN", userName);
        task->SetAttribute("KEYPHRASE", keyPhrase);
        task->SetAttribute("SIGNEDPHRASE", signedPhrase);
        task->SetAttribute("CERTSN", certSN);
        task->SetAttribute("CERTISSUERSN", certIssuerSN);
        task->SetAttribute("CERTIFICATE", certEncodedBlob);
        task->SetAttribute("BUDGET_ID", std::to_string(budgetID));
        task->SetAttribute("CURDATE", EnvelopeDateText(workDate));
        LoginAnswer(task->Exec(), certFingerPrint, certSN, budgetID, workDate, chooseAccounts);
    });
}

void TNServer::OpenOAuth(std::int64_t budgetID, TDateTime workDate, TAuthCallback chooseAccounts,
                         const std::string& code) {
    Login(FUserName, false, [&] {
        auto task = SessionRequest(this, "authCodeLogin");
        task->SetAttribute("AUTH_CODE", code);
        task->SetAttribute("BUDGET_ID", std::to_string(budgetID));
        task->SetAttribute("CURDATE", EnvelopeDateText(workDate));
        task->SetAttribute("THIN", "1");
        LoginAnswer(task->Exec(), {}, {}, budgetID, workDate, chooseAccounts);
        // CheckSessions comes after the login here because FUserName is known only from the
        // answer's USER_NAME, or from the token login's.
        CheckSessions(FUserName, {}, {}, {});
    });
}

void TNServer::OpenNoBody() {
    // Already logged in as nobody, in any letter case: nothing to do. Otherwise the session is
    // closed and a nobody session opened with an empty password, budget 0 and today's date without
    // time.
    if (FActive && FoldCase(FUserName) == "nobody") {
        return;
    }
    Close(false);
    Open("nobody", "", 0, std::floor(Now()));
}

void TNServer::Close(bool raiseMode) {
    if (!FActive) {
        return;
    }
    // Interactive mode is off during logout and restored afterwards.
    DisableInteractive();
    std::exception_ptr failure;
    try {
        FIntf->BeforeLogout();
        auto task = SessionRequest(this, "logout");
        task->SetAttribute("SESSION_ID", std::to_string(FSessionID));
        std::string unused;
        task->Exec(unused);
    } catch (const std::exception& error) {
        // The silent abort of a handled error included: the log tells why the session may
        // still be open on the server, and a raising caller learns that the logout failed.
        WriteBootLog("NServer logout error: " + std::string(error.what()));
        failure = std::current_exception();
    }
    // Disconnect runs even after a logout that threw a std::exception. Its own error is kept only
    // when the logout succeeded, so the first failure is the one raised.
    try {
        FIntf->Disconnect();
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    EnableInteractive();
    // The session counts as closed even when logout or disconnect failed.
    FActive = false;
    if (failure && raiseMode) {
        std::rethrow_exception(failure);
    }
}

bool TNServer::AcquireInteractive() {
    // Succeeds only when the count is 0, and then sets it to 1.
    if (FInteractiveLockCount != 0) {
        return false;
    }
    FInteractiveLockCount = 1;
    return true;
}

void TNServer::ProcessJob(const std::string& task, std::string& data) {
    CheckInit();
    data = FIntf->ProcessJob(task, FClientCompression);
}

std::int32_t TNServer::StartJob(const std::string& task) {
    CheckInit();
    return FIntf->StartJob(task);
}

bool TNServer::CancelJob(std::int32_t jobID) {
    CheckInit();
    return FIntf->CancelJob(jobID);
}

void TNServer::GetJobStatus(std::int32_t jobID, TNServerJobStatus& data) {
    // Reset first, so a throw leaves every field at its default.
    data = TNServerJobStatus();
    CheckInit();
    const TNServerVariant status = FIntf->GetJobStatus(jobID);
    // The connection returns either six strings in fixed order (work amount, completion, task
    // name, then the same three for the local step) or XML with a status element.
    if (const auto* items = std::get_if<std::vector<std::string>>(&status)) {
        if (items->size() < 6) {
            throw Exception("Invalid job status");
        }
        data.globalWorkAmount = StrToInt((*items)[0]);
        data.globalCompletionStatus = StrToInt((*items)[1]);
        data.globalTaskName = (*items)[2];
        data.localWorkAmount = StrToInt((*items)[3]);
        data.localCompletionStatus = StrToInt((*items)[4]);
        data.localTaskName = (*items)[5];
        return;
    }
    const TXMLNode root = GetXMLRoot(std::get<std::string>(status));
    const TXMLNode node = GetChildNode(root, "status");
    // A missing or empty number attribute reads as 0, so a status without both global numbers is 0
    // of 0, which the job poller treats as done.
    auto number = [&](const char* name) {
        const std::string text = GetAttrDef(node, name, "");
        return text.empty() ? 0 : StrToInt(text);
    };
    data.globalWorkAmount = number("global_work_amount");
    data.globalCompletionStatus = number("global_completion_status");
    data.globalTaskName = GetAttrDef(node, "global_task_name", "");
    data.localWorkAmount = number("local_work_amount");
    data.localCompletionStatus = number("local_completion_status");
    data.localTaskName = GetAttrDef(node, "local_task_name", "");
}

void TNServer::GetMetadata(const std::string& AProviderName, TNServerMetadata& Data) {
    Data.Clear();
    CheckInit();
    const TNServerVariant answer = FIntf->GetMetadata(AProviderName);
    // Text answers load as XML and arrays as variants; any other kind is rejected.
    if (const auto* text = std::get_if<std::string>(&answer)) {
        Data.LoadFromXML(*text);
    } else if (const auto* array = std::get_if<TNServerValue>(&answer)) {
        Data.LoadFromVariant(*array);
    } else {
        throw EVariantError("Invalid argument");
    }
}

TNVariant TNServer::Fetch(const std::string& ProviderName, const TNVariant& paramNames,
                          const TNVariant& paramValues, const TNVariant& fields,
                          const TNVariant& indexFieldNames, const TNVariant& indexFieldValues,
                          std::int32_t maxRows, const TNVariant& headFields, TNVariant& header,
                          bool& finished, TCurrency& dataVersion, std::int32_t& recordCount,
                          TNVariant& deletedRecords) {
    const INServerTaskPtr task =
        GetNServerTaskIntf(this, ProcTypeProvider, "DATASETFETCH", "fetch");
    task->SetAttribute("providerName", ProviderName);
    task->SetAttribute("paramNames", VarArrayToText(paramNames));
    task->SetAttribute("paramValues", VarArrayToText(paramValues));
    task->SetAttribute("fields", VarArrayToText(fields));
    task->SetAttribute("indexFieldNames", VarArrayToText(indexFieldNames));
    task->SetAttribute("indexFieldValues", VarArrayToText(indexFieldValues));
    task->SetAttribute("headFields", VarArrayToText(headFields));
    task->SetAttribute("maxRows", std::to_string(maxRows));
    // dataVersion goes both ways: the caller's value is sent, and the answer's value replaces it.
    task->SetAttribute("dataVersion", CurrencyToText(dataVersion));
    task->SetAttribute("compress_result", FServerCompression ? "1" : "0");
    std::string answer;
    task->Exec(answer);
    TNFetchResult result = ReadFetchAnswer(answer);
    header = std::move(result.Header);
    deletedRecords = std::move(result.DeletedRecords);
    finished = result.Finished;
    dataVersion = result.DataVersion;
    recordCount = result.RecordCount;
    return std::move(result.Rows);
}

void TNServer::FetchJob(std::int32_t jobID, std::string& data) {
    CheckInit();
    data = FIntf->FetchJob(jobID);
}

void TNServer::ExecJob(const TXMLNode& doc, bool wait, TNServerJobResultProc resultProc,
                       INServerJobPtr& job, std::optional<std::string> sentAhead) {
    // Flag 1 makes the job send on the calling thread first, so an answer the server gives at once
    // needs no background task.
    auto created = TNServerJob::Create(this, doc, 1);
    job = created;
    // A sent-ahead outcome replaces that first send.
    if (sentAhead) {
        created->SetSentAhead(std::move(*sentAhead));
    }
    created->Execute(wait, std::move(resultProc));
}

std::string TNServer::StampedRequestText(const TXMLNode& doc) const {
    // Stamped as synchronous, so no default timeout is added; the document itself is changed.
    StampRequest(doc, false, FServerCompression);
    return doc.Xml();
}

std::string TNServer::SendAhead(const std::string& text, bool& busy) {
    busy = false;
    try {
        std::string answer;
        ProcessJob(text, answer);
        return answer;
    } catch (const EHttpProtocolError& e) {
        // Service unavailable means the server is busy: busy is set and empty text returned. Every
        // other failure comes back as answer text from ExceptionResultText, to be handled like an
        // answer.
        if (e.StatusCode() == kHttpServiceUnavailable) {
            busy = true;
            return {};
        }
        return ExceptionResultText(std::current_exception());
    } catch (...) {
        return ExceptionResultText(std::current_exception());
    }
}

INServerTaskPtr GetNServerTaskIntf(TNServer* server, int procType, const std::string& name,
                                   const std::string& action) {
    TXMLNode element;
    // Provider requests are rooted at the upper-cased provider name. Reference requests are rooted
    // at REFERENCE, with the name in ref_name. Other kinds throw.
    if (procType == ProcTypeProvider) {
        element = NewXMLRoot(UpperCase(name));
    } else if (procType == ProcTypeReference) {
        element = NewXMLRoot("REFERENCE");
    } else {
        throw Exception("GetNServerTaskIntf: Invalid ProcType!");
    }
    if (!action.empty()) {
        element.SetAttr("action", action);
    }
    if (procType == ProcTypeReference) {
        element.SetAttr("ref_name", name);
    }
    return GetNServerTaskIntf(server, element);
}

INServerTaskPtr GetNServerTaskIntf(TNServer* server, const TXMLNode& element) {
    return std::make_shared<TNServerTask>(server, element);
}

INServerTaskPtr GetNServerTaskIntf(int procType, const std::string& name,
                                   const std::string& action) {
    return GetNServerTaskIntf(GlobalServer, procType, name, action);
}

INServerTaskPtr GetNServerTaskIntf(const TXMLNode& element) {
    return GetNServerTaskIntf(GlobalServer, element);
}

std::string ExecXML(const std::string& xml) {
    const TXMLNode root = GetXMLRoot(xml);
    std::string data;
    // Exec fills data with the answer text.
    GetNServerTaskIntf(root)->Exec(data);
    return data;
}

namespace {

// The DOM text of a node: for an element, every text and CDATA piece below it in document order
// ("<W>a<b>c</b>d</W>" gives "acd"). Walked without recursion: the answer is outside input.
std::string NodeText(pugi::xml_node node) {
    if (node.type() != pugi::node_element) {
        // Any node other than an element gives its own value.
        return node.value();
    }
    std::string text;
    for (pugi::xml_node current = node.first_child(); current;
         current = NextInDocumentOrder(current, node)) {
        if (current.type() == pugi::node_pcdata || current.type() == pugi::node_cdata) {
            text += current.value();
        }
    }
    return text;
}

// `seen` keeps the check for repeats linear: a server may send any number of messages.
void CollectMessages(const TXMLNode& list, std::vector<std::string>& items,
                     std::unordered_set<std::string>& seen) {
    for (pugi::xml_node child : list.Raw().children()) {
        std::string text = NodeText(child);
        // `seen` is shared by every list of one kind, so a warning repeated in another node is
        // shown once.
        if (seen.insert(text).second) {
            items.push_back(std::move(text));
        }
    }
}

std::string JoinMessages(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // One message has no number; several are numbered: {"a","b"} gives "1. a\r\n2. b\r\n". An
        // empty list gives empty text, which the caller skips.
        if (items.size() > 1) {
            out += std::to_string(i + 1) + ". ";
        }
        out += items[i] + "\r\n";
    }
    return out;
}

}  // namespace

TXMLNode ProcessXMLResult(std::string text) {
    if (text.empty()) {
        // Empty answer text yields an empty document instead of a parse error.
        auto document = std::make_shared<pugi::xml_document>();
        return TXMLNode(document, *document);
    }
    return ProcessXMLResultElement(ParseDomElementInPlace(std::move(text), true));
}

TXMLNode ProcessXMLResultElement(TXMLNode element) {
    // The wrapped root keeps the whole parsed document alive in the returned node.
    const TXMLNode document = element.Wrap(element.Raw().root());
    // A TASK wrapper is skipped; messages are looked for in its first child and that child's
    // following siblings.
    if (EqualsNoCase(element.Name(), "TASK")) {
        element = FirstDomChild(element);
    }
    std::vector<std::string> warnings;
    std::vector<std::string> hints;
    std::unordered_set<std::string> seenWarnings;
    std::unordered_set<std::string> seenHints;
    // For each element in this run of siblings, messages from every WARNINGS and HINTS child are
    // gathered. The last one of each kind is removed after the child loop, since removing during
    // the range-for would break the walk.
    for (pugi::xml_node node = element.Raw(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element) {
            continue;
        }
        pugi::xml_node lastWarnings;
        pugi::xml_node lastHints;
        for (pugi::xml_node child : node.children()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            if (EqualsNoCase(child.name(), "WARNINGS")) {
                CollectMessages(document.Wrap(child), warnings, seenWarnings);
                lastWarnings = child;
            } else if (EqualsNoCase(child.name(), "HINTS")) {
                CollectMessages(document.Wrap(child), hints, seenHints);
                lastHints = child;
            }
        }
        if (lastWarnings) {
            node.remove_child(lastWarnings);
        }
        if (lastHints) {
            node.remove_child(lastHints);
        }
    }
    const std::string warningText = JoinMessages(warnings);
    const std::string hintText = JoinMessages(hints);
    if (!warningText.empty() || !hintText.empty()) {
        ShowResultMessages(warningText, hintText);
    }
    // The document, not the element, is returned, so callers start from the root.
    return document;
}

std::string ProcessXMLResultText(const std::string& text) {
    const TXMLNode document = ProcessXMLResult(text);
    return document.Xml();
}

void ShowResultMessages(const std::string& warnings, const std::string& hints) {
    if (!warnings.empty()) {
        ShowWarning(warnings, Btn(mbOK));
    }
    if (!hints.empty()) {
        ShowInformation(hints, Btn(mbOK));
    }
}

std::string GetErrorMessage(const std::exception& error) {
    // Server errors give their Msg() rather than what().
    if (const auto* server = dynamic_cast<const ENError*>(&error)) {
        return server->Msg();
    }
    return error.what();
}

}  // namespace velm

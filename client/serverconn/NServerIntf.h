// The interfaces of the application-server connection: the connection kinds (HTTP, CORBA), jobs,
// tasks and server errors, and the callback types of job execution.
//
// Ownership: connections, jobs, tasks and errors are shared (std::shared_ptr); a task holds its
// session (`TNServer`) without owning it. Threads: a connection accepts calls from the main
// thread and from one background job at once; everything else is used on the main thread,
// except the job methods that the background task calls (documented in NServerJobs.h).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "client/common/XMLNode.h"

namespace velm {

class TNServer;
class ENError;

// The progress of a server job; complete when globalCompletionStatus >= globalWorkAmount.
struct TNServerJobStatus {
    std::int32_t globalWorkAmount = 0;
    std::int32_t globalCompletionStatus = 0;
    std::string globalTaskName;
    std::int32_t localWorkAmount = 0;
    std::int32_t localCompletionStatus = 0;
    std::string localTaskName;
};

// An element of a nested array answer (the CORBA metadata): a text, or an array of elements.
struct TNServerValue {
    bool IsArray = false;
    std::string Text;
    std::vector<TNServerValue> Items;
};

// A text (HTTP) or an array (CORBA) answer of the status and metadata calls: the job status is a
// flat array of texts, the metadata a nested array.
using TNServerVariant = std::variant<std::string, std::vector<std::string>, TNServerValue>;

class INServerConnection {
  public:
    virtual ~INServerConnection() = default;
    // "HTTP" or "CORBA".
    virtual std::string GetConnectionMode() = 0;
    virtual void Connect(const std::string& userName, bool byCertificate) = 0;
    virtual void Disconnect() = 0;
    virtual void SetSessionID(std::int64_t id) = 0;
    virtual void BeforeLogout() = 0;
    virtual std::string ProcessJob(const std::string& task, bool compress) = 0;
    virtual std::int32_t StartJob(const std::string& task) = 0;
    virtual bool CancelJob(std::int32_t jobID) = 0;
    virtual TNServerVariant GetJobStatus(std::int32_t jobID) = 0;
    virtual std::string FetchJob(std::int32_t jobID) = 0;
    virtual TNServerVariant GetMetadata(const std::string& providerName) = 0;
};

class INServerJob;

class INServerError {
  public:
    virtual ~INServerError() = default;
    virtual std::string GetSourceType() const = 0;
    virtual std::string GetSourceData() const = 0;
    virtual std::string GetMessage() const = 0;
    virtual std::string GetExInfo() const = 0;
    virtual std::string GetParams() const = 0;
    virtual std::int32_t GetCode() const = 0;
    virtual bool GetIgnorable() const = 0;
    virtual bool HasIgnoreParams() const = 0;
    virtual int GetIgnoreParamCount() const = 0;
    virtual std::string GetIgnoreParamCode(int index) const = 0;
    virtual std::string GetIgnoreParamValue(int index) const = 0;
    // The source data when the source type is exactly "error:", else empty.
    virtual std::string GetResponseData() const = 0;
    virtual bool GetHandled() const = 0;
    virtual void SetHandled(bool value) = 0;
    // Appends the ignore markers to the job's task document.
    virtual void AssignIgnoreParams(INServerJob& job, bool all) = 0;
    virtual ENError CreateException() const = 0;
    [[noreturn]] virtual void RaiseException() const = 0;
    // The silent abort when handled, else the ENError.
    [[noreturn]] virtual void RaiseIfNotHandled() const = 0;
    // Nothing without an exception; the exception again when not handled; otherwise the
    // exception is dropped and the silent abort raised.
    virtual void CheckException(std::exception_ptr& error) const = 0;
    // The handler registry, then (with `raise` and no redo) RaiseIfNotHandled.
    virtual void Handle(const std::shared_ptr<INServerJob>& job, bool& redo, bool raise) = 0;
};
using INServerErrorPtr = std::shared_ptr<INServerError>;

using TNServerJobStatusProc = std::function<void(const TNServerJobStatus& status)>;
using TNServerJobResultProc =
    std::function<void(const std::shared_ptr<INServerJob>& job, bool& retry)>;
using TNServerTaskResultProc = std::function<void(const std::shared_ptr<INServerJob>& job,
                                                  const INServerErrorPtr& error, bool& retry)>;
using TNServerResultDataProc =
    std::function<void(const std::string& data, const INServerErrorPtr& error)>;

class INServerJob {
  public:
    virtual ~INServerJob() = default;
    virtual TNServer* GetServer() const = 0;
    virtual TXMLNode GetTaskDoc() const = 0;
    virtual void SetTaskDoc(TXMLNode doc) = 0;
    // A background task exists.
    virtual bool IsRunning() const = 0;
    virtual std::string GetResultData() const = 0;
    virtual void SetResultData(std::string data) = 0;
    // Hands the result data over and leaves the job's empty: for the reader of a large answer
    // that needs no copy of it.
    virtual std::string TakeResultData() = 0;
    virtual TNServerJobStatusProc GetStatusProc() const = 0;
    virtual void SetStatusProc(TNServerJobStatusProc proc) = 0;
    virtual std::vector<INServerErrorPtr>& GetErrorList() = 0;
    virtual void Execute(bool wait, TNServerJobResultProc resultProc) = 0;
    virtual void Wait() = 0;
    virtual void Cancel() = 0;
    // The server job id of the background task; -1 without one.
    virtual std::int32_t GetJobID() const = 0;
};
using INServerJobPtr = std::shared_ptr<INServerJob>;

// Execution flags of INServerTask::Exec.
inline constexpr int kExecStatusWindow = 0x10;
inline constexpr int kExecModalStatus = 0x20;
inline constexpr int kExecDefaultFlags = 0xF0;

// A request element bound to a session. The Exec family differs by what the caller gets back;
// forms whose callback types would be ambiguous for a lambda carry their own names.
class INServerTask {
  public:
    virtual ~INServerTask() = default;
    virtual TNServer* GetServer() const = 0;
    virtual TXMLNode GetDoc() const = 0;
    virtual std::string GetXML() const = 0;
    virtual TXMLValue GetAttribute(const std::string& name) const = 0;
    virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
    virtual TXMLValue GetChildCData(const std::string& name) const = 0;
    virtual void SetChildCData(const std::string& name, const std::string& value) = 0;

    // The base form: the callback gets the job, its error (none for a good answer) and the
    // retry flag; an error it leaves unhandled goes to the error's Handle.
    virtual void Exec(bool wait, int flags, INServerJobPtr& job,
                      TNServerTaskResultProc resultProc) = 0;
    // The callback gets the answer text and the error.
    virtual void ExecResultData(bool wait, int flags, INServerJobPtr& job,
                                TNServerResultDataProc resultProc) = 0;
    // The answer text (empty while an asynchronous execution still runs).
    virtual void Exec(bool wait, int flags, std::string& data) = 0;
    virtual void Exec(bool wait, TNServerTaskResultProc resultProc, INServerJobPtr& job) = 0;
    virtual void ExecResultData(bool wait, TNServerResultDataProc resultProc,
                                INServerJobPtr& job) = 0;
    virtual void ExecResultData(bool wait, TNServerResultDataProc resultProc) = 0;
    // Synchronous, with the default flags: the answer text.
    virtual void Exec(std::string& data) = 0;
    // Synchronous: the answer's root element.
    virtual TXMLNode Exec() = 0;
    // Synchronous, with the default flags, for a request whose text was already sent and answered
    // elsewhere (TNServer::SendAhead): the outcome stands for the first sending, and the answer
    // goes through the same error handling as that of Exec; a repeat that the handling asks for
    // goes to the server again. The answer text.
    virtual void ExecSentAhead(std::string outcome, std::string& data) = 0;
    // The callback gets the job and the retry flag only; no error handling takes place.
    virtual void ExecJobResult(bool wait, int flags, INServerJobPtr& job,
                               TNServerJobResultProc resultProc) = 0;
};
using INServerTaskPtr = std::shared_ptr<INServerTask>;

}  // namespace velm

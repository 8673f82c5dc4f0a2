// Server results and errors: whether a result text reports an error, the error object made from
// it, batch (TASK) results, and the process-wide registry of error handlers.
//
// Result inspection and handler dispatch run on the main thread (jobs hand their results there
// first). The registry is written at start-up and exit and read without locking in between.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/serverconn/NError.h"
#include "client/serverconn/NServerIntf.h"

namespace velm {

class TNServerErrorIntf : public INServerError,
                          public std::enable_shared_from_this<TNServerErrorIntf> {
  public:
    TNServerErrorIntf(std::string sourceType, std::string sourceData, std::string message,
                      std::int32_t code);
    // "error:<document>" or "exception:<document>"; fails on a document that cannot be read.
    static std::shared_ptr<TNServerErrorIntf> CreateFromXML(std::string_view source);

    std::string GetSourceType() const override { return FSourceType; }
    std::string GetSourceData() const override { return FSourceData; }
    std::string GetMessage() const override { return FMessage; }
    std::string GetExInfo() const override { return FExInfo; }
    std::string GetParams() const override { return FParams; }
    std::int32_t GetCode() const override { return FCode; }
    bool GetIgnorable() const override { return FIgnorable; }
    bool HasIgnoreParams() const override { return !FIgnoreParams.empty(); }
    int GetIgnoreParamCount() const override { return static_cast<int>(FIgnoreParams.size()); }
    std::string GetIgnoreParamCode(int index) const override {
        return FIgnoreParams.at(index).Code;
    }
    std::string GetIgnoreParamValue(int index) const override {
        return FIgnoreParams.at(index).Param;
    }
    std::string GetResponseData() const override;
    bool GetHandled() const override { return FHandled; }
    void SetHandled(bool value) override { FHandled = value; }
    void AssignIgnoreParams(INServerJob& job, bool all) override;
    ENError CreateException() const override;
    [[noreturn]] void RaiseException() const override;
    [[noreturn]] void RaiseIfNotHandled() const override;
    void CheckException(std::exception_ptr& error) const override;
    void Handle(const std::shared_ptr<INServerJob>& job, bool& redo, bool raise) override;

  private:
    TNServerErrorIntf() = default;

    std::string FSourceType;
    std::string FSourceData;
    std::string FMessage;
    std::string FExInfo;
    std::string FParams;
    bool FIgnorable = false;
    std::vector<TIgnoreParam> FIgnoreParams;
    std::int32_t FCode = -1;
    bool FHandled = false;
};

// The error a result text reports ("error:", "exception:", "VELM-"), or none.
bool ParseServerError(std::string_view text, INServerErrorPtr& error);
// The error of a finished job: a reported error clears the job's result data; a failed batch
// sub-request leaves only the unfinished sub-requests in the task document.
bool ExtractJobError(INServerJob& job, INServerErrorPtr& error);
// Walks a batch task and its result side by side; see ExtractJobError.
bool CheckTaskResults(const TXMLNode& taskRoot, const TXMLNode& resultRoot,
                      INServerErrorPtr& error);

using TNServerResultHandlerProc =
    std::function<void(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo)>;

// The process-wide handler registry: one handler per error code plus a default slot.
class TNServerErrorHandlers {
  public:
    // Adds or replaces the handler of the code.
    static void RegisterHandler(std::int64_t code, TNServerResultHandlerProc handler);
    static void SetDefaultHandler(TNServerResultHandlerProc handler);
    // Removes every handler (exit, tests).
    static void Clear();
    static void Handle(const INServerJobPtr& job, const INServerErrorPtr& error, bool& redo);
};

}  // namespace velm

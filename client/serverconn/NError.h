// ENError: the one exception through which the client's own failures and the application
// server's errors reach callers. The updater raises it with code -1 (writing the message to the
// boot log first); a lost connection to the application server carries E_ABORT; server errors
// carry the server's code, alternative message, parameters and ignore parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace velm {

// The code of a lost connection to the application server (0x80004004 as a signed value).
inline constexpr std::int32_t E_ABORT = static_cast<std::int32_t>(0x80004004u);

// One ignore parameter of a server error.
struct TIgnoreParam {
    std::string Code;
    std::string Param;
};

class ENError : public Exception {
  public:
    // Splits a composite message "<main><ALTERMSG><alternative><EXINFO><parameters>"; the
    // exception's own message stays the whole text.
    ENError(const std::string& message, std::int32_t code);
    // The exception's message is `source`; Msg and Info take the other texts.
    ENError(const std::string& source, const std::string& message, const std::string& information,
            std::int32_t code);

    const char* ClassName() const override { return "ENError"; }

    // The main text, or the exception's message when it is empty.
    std::string Msg() const { return FMsg.empty() ? std::string(what()) : FMsg; }
    const std::string& Info() const { return FInfo; }
    const std::string& AlterMsg() const { return FInfo; }
    const std::string& Params() const { return FParams; }
    void SetParams(std::string params) { FParams = std::move(params); }
    std::int32_t Code() const { return FCode; }
    // The ignore parameters; empty until the first AddIgnoreParam.
    const std::vector<TIgnoreParam>& IgnoreParams() const { return FIgnoreParams; }
    void AddIgnoreParam(std::string code, std::string param);
    // True for a lost connection to the application server.
    bool IsServerConnectionInvalid() const { return FCode == E_ABORT; }

  private:
    std::int32_t FCode;
    std::string FMsg;
    std::string FInfo;
    std::string FParams;
    std::vector<TIgnoreParam> FIgnoreParams;
};

}  // namespace velm

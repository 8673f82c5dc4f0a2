// The program's side of the crypto adapter library (see NCryptoQarnIntf.h for the binary
// interface).
#pragma once

#include <cstdint>
#include <string>

#include "platform/Exception.h"

namespace velm {

// An error reported by the crypto adapter library.
class ECryptoProvException : public Exception {
  public:
    // ErrorCode 0.
    explicit ECryptoProvException(const std::string& message) : Exception(message) {}
    // "Ошибка криптографии. " + operation + CR LF + errorMessage.
    ECryptoProvException(const std::string& operation, const std::string& errorMessage,
                         std::int32_t errorCode)
        : Exception("Ошибка криптографии. " + operation + "\r\n" + errorMessage),
          FErrorCode(errorCode) {}
    std::int32_t ErrorCode() const { return FErrorCode; }
    // The text for the log: the message, CR LF, "ErrorCode: " and the code in signed decimal.
    std::string FullText() const {
        return Message() + "\r\nErrorCode: " + std::to_string(FErrorCode);
    }
    const char* ClassName() const override { return "ECryptoProvException"; }

  private:
    std::int32_t FErrorCode = 0;
};

}  // namespace velm

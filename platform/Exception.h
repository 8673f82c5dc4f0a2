// The exception family of the tool set.
//
// Every failure is an exception derived from `Exception`, which carries a message and names its
// class the way the logs print it ("EOSError: ..."). `EOSError` is the operating-system error: it
// carries a Windows-compatible code so that messages and callers are the same on every platform.
// `EAbort` is the silent abort: it unwinds an operation without any message, and the top-level
// handlers never report it.
//
// All functions here are thread-safe.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velm {

class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    const std::string& Message() const { return message_; }
    // The class name shown in logs, e.g. "EOSError".
    virtual const char* ClassName() const { return "Exception"; }

  private:
    // std::runtime_error keeps its own copy; this one hands out a reference without copying.
    std::string message_{what()};
};

// A conversion of text to a value failed (dates, numbers).
class EConvertError : public Exception {
  public:
    using Exception::Exception;
    const char* ClassName() const override { return "EConvertError"; }
};

// The silent abort: unwinds the current operation without a message.
class EAbort : public Exception {
  public:
    EAbort() : Exception("Operation aborted") {}
    // The abort that ends an operation after its failure was dealt with (for example a lost
    // connection the user chose not to restore): the failure's text follows, so a log that
    // records the abort still says what happened.
    explicit EAbort(std::string_view cause)
        : Exception(cause.empty() ? std::string("Operation aborted")
                                  : "Operation aborted\r\r" + std::string(cause)) {}
    const char* ClassName() const override { return "EAbort"; }
};

// An operating-system failure. The message is
// "System Error.  Code: <code>.\r\n<system text><additional text>".
class EOSError : public Exception {
  public:
    EOSError(std::int32_t code, std::string_view additional = {});
    std::int32_t ErrorCode() const { return code_; }
    const char* ClassName() const override { return "EOSError"; }

  private:
    std::int32_t code_;
};

// Windows-compatible error codes used across the tool set.
namespace oserr {
inline constexpr std::int32_t kFileNotFound = 2;
inline constexpr std::int32_t kPathNotFound = 3;
inline constexpr std::int32_t kAccessDenied = 5;
inline constexpr std::int32_t kInvalidData = 13;
inline constexpr std::int32_t kSharingViolation = 32;
inline constexpr std::int32_t kFileExists = 80;
inline constexpr std::int32_t kInvalidParameter = 87;
inline constexpr std::int32_t kDiskFull = 112;
inline constexpr std::int32_t kModuleNotFound = 126;
inline constexpr std::int32_t kProcNotFound = 127;
inline constexpr std::int32_t kDirNotEmpty = 145;
inline constexpr std::int32_t kAlreadyExists = 183;
inline constexpr std::int32_t kBadExeFormat = 193;
inline constexpr std::int32_t kDirectory = 267;
// Codes with this bit set are our own: an errno without a Windows counterpart is reported as
// kCustomerBit | errno.
inline constexpr std::int32_t kCustomerBit = 0x20000000;
}  // namespace oserr

// The Windows-compatible code nearest to an errno value.
std::int32_t WindowsCodeFromErrno(int err);
// The system's text for a Windows-compatible code (as the platform words it).
std::string SysErrorMessage(std::int32_t code);
// Throws EOSError for the current errno; `additional` is appended to the system text.
[[noreturn]] void RaiseLastOSError(std::string_view additional = {});
// Throws EOSError for the given errno value.
[[noreturn]] void RaiseOSErrorFromErrno(int err, std::string_view additional = {});

}  // namespace velm

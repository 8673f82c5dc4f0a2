/*
 * Builds EOSError messages and maps errno values onto Windows-compatible codes and the texts the
 * platform gives them. kErrnoCodes turns an errno into a code and kCodeTexts turns a code into its
 * wording; both are searched linearly and the first matching row wins. An errno with no row is
 * carried as kCustomerBit | errno, which SysErrorMessage recognises and answers with strerror. The
 * raise helpers chain these steps: errno goes through WindowsCodeFromErrno into EOSError, whose
 * constructor formats the message through SysErrorMessage.
 */
#include "platform/Exception.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace velm {

namespace {

// One row of the errno table: the POSIX value and the Windows-compatible code WindowsCodeFromErrno
// returns for it. Several errnos may share a code; EPERM, EACCES and EISDIR all give 5.
struct CodeEntry {
    int err;
    std::int32_t code;
};

// errno → nearest Windows error code.
constexpr CodeEntry kErrnoCodes[] = {
    {EPERM, 5},          {ENOENT, 2},    {ESRCH, 2},     {EINTR, 1223},     {EIO, 1117},
    {ENXIO, 21},         {E2BIG, 1639},  {ENOEXEC, 193}, {EBADF, 6},        {EAGAIN, 33},
    {ENOMEM, 8},         {EACCES, 5},    {EFAULT, 487},  {EBUSY, 170},      {EEXIST, 80},
    {EXDEV, 17},         {ENODEV, 15},   {ENOTDIR, 267}, {EISDIR, 5},       {EINVAL, 87},
    {ENFILE, 4},         {EMFILE, 4},    {ETXTBSY, 32},  {EFBIG, 223},      {ENOSPC, 112},
    {ESPIPE, 131},       {EROFS, 19},    {EMLINK, 1142}, {EPIPE, 109},      {ENAMETOOLONG, 206},
    {ENOTEMPTY, 145},    {ELOOP, 1921},  {ENOTSUP, 50},  {ETIMEDOUT, 1460}, {ECONNREFUSED, 1225},
    {ECONNRESET, 10054}, {EDQUOT, 1295}, {ENOSYS, 50},   {EILSEQ, 1113},
};

// An HRESULT as the signed code it is carried as.
constexpr std::int32_t Hr(std::uint32_t value) {
    // On two's-complement targets, converting a value above INT32_MAX yields its negative
    // counterpart, so a row written as 0x80090005u matches an HRESULT code held as a negative
    // std::int32_t.
    return static_cast<std::int32_t>(value);
}

// One row of the text table; SysErrorMessage returns the text of the first row whose code equals
// the one asked for.
struct TextEntry {
    std::int32_t code;
    const char* text;
};

// The platform's wording of the codes above.
constexpr TextEntry kCodeTexts[] = {
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33,
     "The process cannot access the file because another process has locked a portion of "
     "the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {267, "The directory name is invalid."},
    {487, "Attempt to access invalid address."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1142, "An attempt was made to create more links on a file than the file system supports."},
    {1223, "The operation was canceled by the user."},
    {1225, "The remote computer refused the network connection."},
    {1295, "The disk quota was exceeded."},
    {1460, "This operation returned because the timeout period expired."},
    {1639, "Invalid command line argument."},
    {1921, "The name of the file cannot be resolved by the system."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {234, "More data is available."},
    {259, "No more data is available."},
    // Codes of the certificate and key services (HRESULTs, negative as signed values).
    {Hr(0x80090005u), "Bad Data."},
    {Hr(0x80090008u), "Invalid algorithm specified."},
    {Hr(0x80090009u), "Invalid flags specified."},
    {Hr(0x8009000Au), "Invalid type specified."},
    {Hr(0x8009000Bu), "Key not valid for use in specified state."},
    {Hr(0x8009000Du), "Key does not exist."},
    {Hr(0x8009000Eu), "Insufficient memory available for the operation."},
    {Hr(0x8009000Fu), "Object already exists."},
    {Hr(0x80090010u), "Access denied."},
    {Hr(0x80090014u), "Invalid provider type specified."},
    {Hr(0x80090016u), "Keyset does not exist"},
    {Hr(0x80090017u), "Provider type not defined."},
    {Hr(0x80090019u), "The keyset is not defined."},
    {Hr(0x8009001Bu), "Provider type does not match registered value."},
    {Hr(0x8009001Eu), "Provider DLL could not be found."},
    {Hr(0x8009001Fu), "The Keyset parameter is invalid."},
    {Hr(0x80090020u), "An internal error occurred."},
    {Hr(0x8010006Bu), "The card cannot be accessed because the wrong PIN was presented."},
    {Hr(0x8010006Eu), "The action was cancelled by the user."},
    {Hr(0x8010006Fu), "No PIN was presented to the smart card."},
    {Hr(0x80092004u), "Cannot find object or property."},
    {Hr(0x80092023u),
     "The string contains an invalid X500 name attribute key, oid, value or delimiter."},
    {Hr(0x80093101u), "ASN.1 internal encode or decode error."},
    {Hr(0x80093102u), "ASN.1 unexpected end of data."},
    {Hr(0x80093103u), "ASN.1 corrupted data."},
    {Hr(0x80093104u), "ASN.1 value too large."},
    {Hr(0x8009310Bu), "ASN.1 bad tag value met."},
    // Codes of smart cards and tokens.
    {Hr(0x8010000Cu),
     "The operation requires a Smart Card, but no Smart Card is currently in the device."},
    {Hr(0x8010006Bu), "The card cannot be accessed because the wrong PIN was presented."},
    {Hr(0x8010006Cu),
     "The card cannot be accessed because the maximum number of PIN entry attempts has been "
     "reached."},
    {Hr(0x8010006Fu), "No PIN was presented to the smart card."},
};

// Assembles the layout EOSError documents: for code 5 and additional "\r/x.so" the result is
// "System Error.  Code: 5.\r\nAccess is denied.\r/x.so". The additional text is appended as given,
// so any separator before it, such as the leading CR, is the caller's.
std::string FormatOSErrorMessage(std::int32_t code, std::string_view additional) {
    std::string message = "System Error.  Code: " + std::to_string(code) + ".\r\n";
    message += SysErrorMessage(code);
    message += additional;
    return message;
}

}  // namespace

// Both the formatted message and the bare code are kept, so callers can test ErrorCode() without
// parsing the text.
EOSError::EOSError(std::int32_t code, std::string_view additional)
    : Exception(FormatOSErrorMessage(code, additional)), code_(code) {}

std::int32_t WindowsCodeFromErrno(int err) {
    for (const auto& entry : kErrnoCodes) {
        if (entry.err == err) {
            return entry.code;
        }
    }
    // An errno absent from the table keeps its value under the customer bit, so SysErrorMessage
    // can recover it; an errno e becomes 0x20000000 | e.
    return oserr::kCustomerBit | err;
}

std::string SysErrorMessage(std::int32_t code) {
    for (const auto& entry : kCodeTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    // Only codes outside the text table reach here; a set customer bit marks an errno, which is
    // stripped off and worded by strerror.
    if ((code & oserr::kCustomerBit) != 0) {
        return std::strerror(code & ~oserr::kCustomerBit);
    }
    // Any other code, such as 9999, gives "Unknown error 9999.", so the message still says which
    // code was met.
    return "Unknown error " + std::to_string(code) + ".";
}

void RaiseOSErrorFromErrno(int err, std::string_view additional) {
    throw EOSError(WindowsCodeFromErrno(err), additional);
}

// errno is read on entry, so the caller must call this right after the failing call, before
// anything else can overwrite it.
void RaiseLastOSError(std::string_view additional) {
    RaiseOSErrorFromErrno(errno, additional);
}

}  // namespace velm

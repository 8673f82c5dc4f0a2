/*
 * Builds the server-error exception. The one-text constructor cuts a composite server message at
 * its two markers into main text, alternative text and parameters, while the exception's own
 * message keeps the whole text. The other constructor takes the parts ready-made.
 */
#include "client/serverconn/NError.h"

namespace velm {

namespace {

constexpr std::string_view kAlterMsg = "<ALTERMSG>";
constexpr std::string_view kExInfo = "<EXINFO>";

}  // namespace

// Example: "A<ALTERMSG>B<EXINFO>C" gives FMsg "A", FInfo "B" and FParams "C". "A<EXINFO>C" gives
// FMsg "A" and an empty FInfo.
ENError::ENError(const std::string& message, std::int32_t code) : Exception(message), FCode(code) {
    std::string_view remainder = message;
    std::string_view main;
    const auto alter = remainder.find(kAlterMsg);
    const bool hasAlter = alter != std::string_view::npos;
    if (hasAlter) {
        main = remainder.substr(0, alter);
        remainder.remove_prefix(alter + kAlterMsg.size());
    }
    std::string_view beforeInfo = remainder;
    if (const auto info = remainder.find(kExInfo); info != std::string_view::npos) {
        beforeInfo = remainder.substr(0, info);
        FParams = remainder.substr(info + kExInfo.size());
    }
    if (hasAlter) {
        FMsg = main;
        FInfo = beforeInfo;
    } else {
        FMsg = beforeInfo;
    }
}

ENError::ENError(const std::string& source, const std::string& message,
                 const std::string& information, std::int32_t code)
    : Exception(source), FCode(code), FMsg(message), FInfo(information) {}

void ENError::AddIgnoreParam(std::string code, std::string param) {
    FIgnoreParams.push_back({std::move(code), std::move(param)});
}

}  // namespace velm

#include "client/common/StrUtils.h"

#include <charconv>

#include "platform/Environment.h"
#include "platform/Exception.h"

namespace velm {

std::string Trim(std::string_view text) {
    const auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::pair<std::string, std::string> SplitAtChar(std::string_view text, char ch) {
    const auto pos = text.find(ch);
    if (pos == std::string_view::npos) {
        return {Trim(text), std::string()};
    }
    return {Trim(text.substr(0, pos)), Trim(text.substr(pos + 1))};
}

void AppendStr(std::string& text, std::string_view addition) {
    text += addition;
}

void AppendWithSep(std::string& text, std::string_view addition, std::string_view separator) {
    if (addition.empty()) {
        return;
    }
    if (text.empty()) {
        text = addition;
        return;
    }
    text += separator;
    text += addition;
}

bool IsDeveloperMode() {
    const auto value = GetEnvironmentValue("developer");
    return value && *value == "1";
}

std::int32_t StrToInt(std::string_view text) {
    std::string_view digits = text;
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') {
        digits.remove_prefix(1);
    }
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    }
    return value;
}

}  // namespace velm

/*
 * Text helpers: blank trimming and splitting, appending with a separator, the developer switch
 * from the environment, and strict conversions of text to integers and booleans. ParseInteger
 * serves both integer widths and raises EConvertError for any text that is not a whole number of
 * the width. StrToBool tries the words true and false before the decimal-number check.
 */
#include "client/common/StrUtils.h"

#include <charconv>
#include <limits>

#include "platform/Environment.h"
#include "platform/Exception.h"
#include "platform/TextCase.h"

namespace velm {

std::string Trim(std::string_view text) {
    // Bytes are compared unsigned, so only space and control characters count; UTF-8 bytes of 0x80
    // and up are never trimmed.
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
    // Only the first occurrence splits: "a = b = c" at '=' gives "a" and "b = c".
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
    // An absent value counts as off, as does any value other than "1".
    const auto value = GetEnvironmentValue("developer");
    return value && *value == "1";
}

namespace {

[[noreturn]] void NotAnInteger(std::string_view text) {
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

// The platform routine's reading of an integer of `bits` width.
std::int64_t ParseInteger(std::string_view text, int bits) {
    std::size_t i = 0;
    // Only spaces are skipped, not tabs, and nothing may follow the digits, so trailing blanks
    // fail.
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    const std::string_view digits = text.substr(i);
    std::uint64_t magnitude = 0;
    // from_chars into an unsigned type takes no sign, so "+-5" and "$-5" fail here, as does a
    // value beyond 64 bits.
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        NotAnInteger(text);
    }
    // The 64-bit case is separate because shifting 1 by 64 is undefined.
    const std::uint64_t widthMask = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
    std::int64_t value = 0;
    if (base == 16) {
        // Hexadecimal digits are the bit pattern of the width.
        if (magnitude > widthMask) {
            NotAnInteger(text);
        }
        const std::uint64_t signBit = 1ULL << (bits - 1);
        // A set sign bit makes the pattern negative: "$FFFFFFFF" at 32 bits gives -(0xFFFFFFFF -
        // 0xFFFFFFFF) - 1 = -1. A leading '-' then negates the result, so "-$10" is -16.
        value = (magnitude & signBit) != 0 ? -static_cast<std::int64_t>(widthMask - magnitude) - 1
                                           : static_cast<std::int64_t>(magnitude);
        if (negative) {
            if (value == std::numeric_limits<std::int64_t>::min()) {
                NotAnInteger(text);
            }
            value = -value;
        }
    } else {
        // Negative decimals may reach one further than positives: at 32 bits "2147483648" fails
        // while "-2147483648" passes.
        const std::uint64_t limit = (1ULL << (bits - 1)) - (negative ? 0 : 1);
        if (magnitude > limit) {
            NotAnInteger(text);
        }
        value = negative ? static_cast<std::int64_t>(0 - magnitude)
                         : static_cast<std::int64_t>(magnitude);
    }
    // Catches a negated hexadecimal pattern that leaves the width: "-$80000000" at 32 bits is
    // -2147483648, negated to 2147483648, which fails.
    if (bits < 64 && (value < -(1LL << (bits - 1)) || value > (1LL << (bits - 1)) - 1)) {
        NotAnInteger(text);
    }
    return value;
}

// Blanks, a sign, digits with an optional "." fraction (at least one digit) and an optional
// exponent, blanks. Sets `nonZero` when some digit of the number is not 0.
bool IsDecimalNumber(std::string_view text, bool& nonZero) {
    std::size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
    };
    const auto isDigit = [&] { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    skipBlanks();
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    int digits = 0;
    nonZero = false;
    // Digits before and after the point share one count, so ".5" and "5." pass while "." alone
    // fails.
    for (; isDigit(); ++i, ++digits) {
        nonZero = nonZero || text[i] != '0';
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; isDigit(); ++i, ++digits) {
            nonZero = nonZero || text[i] != '0';
        }
    }
    if (digits == 0) {
        return false;
    }
    // Exponent digits do not touch nonZero, so "0e5" is a valid false.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (!isDigit()) {
            return false;
        }
        while (isDigit()) {
            ++i;
        }
    }
    skipBlanks();
    return i == text.size();
}

}  // namespace

std::int32_t StrToInt(std::string_view text) {
    return static_cast<std::int32_t>(ParseInteger(text, 32));
}

std::int64_t StrToInt64(std::string_view text) {
    return ParseInteger(text, 64);
}

bool StrToBool(std::string_view text) {
    if (EqualsNoCase(text, "true")) {
        return true;
    }
    if (EqualsNoCase(text, "false")) {
        return false;
    }
    bool nonZero = false;
    if (!IsDecimalNumber(text, nonZero)) {
        throw EConvertError("'" + std::string(text) + "' is not a valid boolean value");
    }
    return nonZero;
}

}  // namespace velm

/*
 * Checks the date-time wire text, path normalising, the CRC-32 helpers, string splitting, the
 * platform's integer and Boolean conversions, and developer mode read from the environment. Most
 * cases are tables, each run through the function and compared with an expected value or an
 * expected EConvertError.
 */
#include "client/common/Utils.h"

#include <zlib.h>

#include <gtest/gtest.h>
#include <optional>
#include <sstream>

#include "client/common/StrUtils.h"
#include "platform/Environment.h"
#include "platform/Exception.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

TEST(DateTimeTextTest, WritesTheWireForms) {
    struct Case {
        TDateTime value;
        const char* text;
    };
    // The parts of a value decide what is written: zero gives an empty text, 0.5 (half a day)
    // gives noon alone, and a whole number gives a date alone.
    const Case cases[] = {
        {0, ""},
        {0.5, "12:00:00.000"},
        {EncodeDate(2024, 3, 5), "2024-03-05"},
        {EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 250), "2024-03-05T14:07:09.250"},
        {EncodeDate(1899, 12, 29), "1899-12-29"},
        {CombineDateTime(EncodeDate(1800, 1, 1), EncodeTime(6, 0, 0, 1)),
         "1800-01-01T06:00:00.001"},
        {EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 999), "9999-12-31T23:59:59.999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateTimeToText(c.value), c.text);
        // Reading a written text gives the same value back, to the millisecond.
        EXPECT_NEAR(TextToDateTime(c.text), c.value, 0.5 / kMSecsPerDay) << c.text;
    }
}

TEST(DateTimeTextTest, ReadsTheLengthsItKnows) {
    const TDateTime expected = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 250);
    EXPECT_EQ(TextToDateTime(""), 0);
    // The fraction digits count whole milliseconds rather than forming a decimal fraction: ".25"
    // is 25 ms and ".2" is 2 ms, whereas ".250" is 250 ms.
    EXPECT_DOUBLE_EQ(TextToDateTime("2024-03-05T14:07:09.25"),
                     EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 25));
    EXPECT_DOUBLE_EQ(TextToDateTime("2024-03-05T14:07:09.2"),
                     EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 2));
    // Further fraction digits or a zone behind the milliseconds are ignored.
    EXPECT_DOUBLE_EQ(TextToDateTime("2024-03-05T14:07:09.250123"), expected);
    EXPECT_DOUBLE_EQ(TextToDateTime("2024-03-05T14:07:09.250+03:00"), expected);
}

TEST(DateTimeTextTest, RejectsBadTexts) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Without a fraction or with single-digit months the text is rejected by shape. 2023 has no 29
    // February, and hour 24 is out of range. A null message means only the exception type is
    // checked.
    const Case cases[] = {
        {"2024-03-05T14:07:09", "Can not convert string to TDateTime: 2024-03-05T14:07:09"},
        {"2024-3-5", "Can not convert string to TDateTime: 2024-3-5"},
        {"2024-03-05T14:07:09.250+03:00:00", nullptr},
        {"2024-13-05", "Invalid argument to date encode"},
        {"2023-02-29", "Invalid argument to date encode"},
        {"24:00:00.000", "Invalid argument to time encode"},
        {"12:00:00.abc", "'abc' is not a valid integer value"},
        {"12:00:00.-01", "Invalid argument to time encode"},
    };
    for (const Case& c : cases) {
        try {
            TextToDateTime(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const EConvertError& e) {
            if (c.message != nullptr) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

TEST(PathTest, NormalizePath) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // Backslashes become slashes and trailing separators are dropped, though the root "/" stays
    // and a leading double backslash keeps its pair.
    const Case cases[] = {
        {"", ""},
        {"a/b\\c", "a/b/c"},
        {"\\\\server\\share\\", "//server/share"},
        {"a\\\\\\b", "a//b"},
        {"a//b", "a/b"},
        {"C:\\", "C:"},
        {"/", "/"},
        {"/opt/velm///", "/opt/velm"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NormalizePath(c.path), c.expected) << c.path;
    }
    // An empty path gets no separator, and an existing one is not doubled.
    EXPECT_EQ(AddTrailingBackslash(""), "");
    EXPECT_EQ(AddTrailingBackslash("/a"), "/a/");
    EXPECT_EQ(AddTrailingBackslash("/a/"), "/a/");
}

TEST(ChecksumTest, StreamAndFileAgreeWithZlib) {
    // Each byte is i * 7 truncated to a char, so the content varies and a misordered piece would
    // change the sum.
    std::string content(10000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    const auto expected = static_cast<std::uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));

    std::istringstream stream(content);
    // Starting mid-stream still gives the sum of the whole content, so StreamCRC32 reads from the
    // beginning.
    stream.seekg(5000);
    EXPECT_EQ(StreamCRC32(&stream), expected);
    EXPECT_EQ(stream.tellg(), 5000);  // the position is restored
    // Continued over pieces (as the update does part by part) and the standard check value.
    const std::string_view text(content);
    // The pieces cover bytes 0-2, 3-4002 and 4003-9999, and each result is the start value of the
    // next call.
    EXPECT_EQ(
        ContinueCRC32(ContinueCRC32(ContinueCRC32(0, text.substr(0, 3)), text.substr(3, 4000)),
                      text.substr(4003)),
        expected);
    // 0xCBF43926 is the standard CRC-32 check value of "123456789". An empty text, a null stream
    // and an empty stream all give 0.
    EXPECT_EQ(ContinueCRC32(0, "123456789"), 0xCBF43926u);
    EXPECT_EQ(ContinueCRC32(0, ""), 0u);
    EXPECT_EQ(StreamCRC32(nullptr), 0u);
    std::istringstream empty;
    EXPECT_EQ(StreamCRC32(&empty), 0u);

    test::TempDir dir;
    EXPECT_EQ(FileCRC32(dir.Write("f.bin", content)), expected);
    EXPECT_EQ(FileCRC32(dir.Write("empty", "")), 0u);
    // A missing file raises EOSError with the not-found code rather than returning 0.
    try {
        FileCRC32(dir / "missing");
        FAIL();
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), oserr::kFileNotFound);
    }
}

TEST(StrUtilsTest, SplitAndAppend) {
    // Splits at the first separator only and trims both parts. Without a separator, the whole
    // trimmed text is the key and the value is empty.
    EXPECT_EQ(SplitAtChar("  key = value = x ", '='),
              std::make_pair(std::string("key"), std::string("value = x")));
    EXPECT_EQ(SplitAtChar("  no separator ", '='),
              std::make_pair(std::string("no separator"), std::string()));
    std::string text = "a";
    AppendStr(text, "b");
    // An empty addition is skipped together with its separator, and no separator goes before the
    // first item of an empty text.
    AppendWithSep(text, "", ", ");
    EXPECT_EQ(text, "ab");
    AppendWithSep(text, "c", ", ");
    EXPECT_EQ(text, "ab, c");
    std::string empty;
    AppendWithSep(empty, "first", ", ");
    EXPECT_EQ(empty, "first");
}

// The platform's conversions: leading blanks, "$" and "0x" hexadecimal (the bit pattern of the
// width) for integers; decimal numbers, fractions included, for Booleans.
TEST(StrUtilsTest, PlatformConversions) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> int32;
        std::optional<std::int64_t> int64;
    };
    // "$" and "0x" read the bit pattern of the target width: $FFFFFFFF is -1 in 32 bits but
    // 4294967295 in 64. Only leading spaces are skipped. Trailing blanks, tabs, fractions, a sign
    // after "$", bare prefixes and values beyond the width all fail.
    const Case cases[] = {
        {"42", 42, 42},
        {"-7", -7, -7},
        {"+7", 7, 7},
        {"  12", 12, 12},
        {"$1F", 31, 31},
        {"0x1f", 31, 31},
        {"0X1F", 31, 31},
        {"-$10", -16, -16},
        {"$FFFFFFFF", -1, 4294967295},
        {"$80000000", -2147483648LL, 2147483648LL},
        {"-2147483648", -2147483648LL, -2147483648LL},
        {"2147483648", std::nullopt, 2147483648LL},
        {"$FFFFFFFFFFFFFFFF", std::nullopt, -1},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"12 ", std::nullopt, std::nullopt},
        {"123abc", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" ", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"$", std::nullopt, std::nullopt},
        {"0x", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"$-1", std::nullopt, std::nullopt},
        {"\t1", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.int32) {
            EXPECT_EQ(StrToInt(c.text), *c.int32);
        } else {
            EXPECT_THROW(StrToInt(c.text), EConvertError);
        }
        if (c.int64) {
            EXPECT_EQ(StrToInt64(c.text), *c.int64);
        } else {
            EXPECT_THROW(StrToInt64(c.text), EConvertError);
        }
    }
    // The message quotes the text exactly as given.
    try {
        StrToInt("1x");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'1x' is not a valid integer value");
    }

    // Any number other than zero is true, including -2 and 0.5, and "true" and "false" match
    // without regard to case. Words, comma decimals, hexadecimal and incomplete exponents fail.
    const std::pair<const char*, std::optional<bool>> booleans[] = {
        {"true", true},        {"FALSE", false},    {"1", true},           {"0", false},
        {"1.0", true},         {"0.0", false},      {"-2", true},          {" 0.5 ", true},
        {"1e3", true},         {"0e9", false},      {".5", true},          {"5.", true},
        {"yes", std::nullopt}, {"", std::nullopt},  {"1,0", std::nullopt}, {"$1", std::nullopt},
        {"1e", std::nullopt},  {".", std::nullopt},
    };
    for (const auto& [text, value] : booleans) {
        SCOPED_TRACE(text);
        if (value) {
            EXPECT_EQ(StrToBool(text), *value);
        } else {
            EXPECT_THROW(StrToBool(text), EConvertError);
        }
    }
}

TEST(StrUtilsTest, DeveloperModeNeedsExactlyOne) {
    // Saved first and restored last, so the process environment ends as it began.
    const auto saved = GetEnvironmentValue("developer");
    // Only the exact text "1" turns developer mode on; unset, empty, "true" and " 1" leave it off.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"1", true}, {"true", false}, {" 1", false}, {"", false}};
    for (const auto& [value, expected] : cases) {
        SetEnvironmentValue("developer", value);
        EXPECT_EQ(IsDeveloperMode(), expected) << value.value_or("<unset>");
    }
    SetEnvironmentValue("developer", saved);
}

}  // namespace
}  // namespace velm

#include "codec/Base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <random>

#include "platform/Exception.h"

namespace velm {
namespace {

std::string Text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

TEST(Base64, KnownTexts) {
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.bytes, false), c.text) << c.bytes;
        EXPECT_EQ(Base64Encode(c.bytes, true), c.text) << c.bytes;
        for (const TBase64Strays strays : {TBase64Strays::Skip, TBase64Strays::BlanksOnly}) {
            EXPECT_EQ(Text(Base64Decode(c.text, strays)), c.bytes) << c.text;
        }
    }
}

// The encoder writes what OpenSSL's block encoder writes, at every length of the last group and
// at the size of a part of the server update; Base64EncodeInto writes no byte past its text.
TEST(Base64, EncoderMatchesOpenSSL) {
    std::vector<std::size_t> sizes(600);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        sizes[i] = i;
    }
    sizes.insert(sizes.end(), {99999u, 100000u, 100001u});
    for (const std::size_t size : sizes) {
        const std::vector<std::uint8_t> bytes = RandomBytes(size, static_cast<unsigned>(size));
        std::string expected(Base64EncodedSize(size) + 1, '\0');
        expected.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), bytes.data(),
                            static_cast<int>(size))));
        EXPECT_EQ(Base64Encode(bytes, false), expected) << size;
        std::string into(Base64EncodedSize(size) + 8, '#');
        ASSERT_EQ(Base64EncodeInto(bytes, into.data()), expected.size()) << size;
        EXPECT_EQ(into, expected + std::string(8, '#')) << size;
    }
}

// Lines of 76 characters with CR LF between them and none at the end, whatever the length.
TEST(Base64, LineBreaksEvery76Characters) {
    for (const std::size_t size : {56u, 57u, 58u, 114u, 115u, 1000u}) {
        const std::vector<std::uint8_t> bytes = RandomBytes(size, static_cast<unsigned>(size));
        const std::string flat = Base64Encode(bytes, false);
        const std::string broken = Base64Encode(bytes, true);
        std::string expected;
        for (std::size_t i = 0; i < flat.size(); i += 76) {
            expected += (i > 0 ? "\r\n" : "") + flat.substr(i, 76);
        }
        EXPECT_EQ(broken, expected) << size;
        for (const TBase64Strays strays : {TBase64Strays::Skip, TBase64Strays::BlanksOnly}) {
            EXPECT_EQ(Base64Decode(broken, strays), bytes) << size;
            EXPECT_EQ(Base64Decode(flat, strays), bytes) << size;
        }
    }
}

TEST(Base64, DecodingRules) {
    const struct {
        std::string text, skip;
        bool blanksOnlyFails;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar", false},
        {" Zm 9v\tYmFy ", "foobar", false},
        {"Zg==Zm9v", "f", false},  // "=" ends the data
        {"Zm8", "fo", false},      // no padding
        {"Zm9vY", "foo", false},   // a dangling character gives nothing
        {"Zm9v-YmFy", "foobar", true},
        {"-----Zm9v.YmFy\"", "foobar", true},
        {"Zm9v\xD0\x90YmFy", "foobar", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(Base64Decode(c.text)), c.skip) << c.text;
        if (!c.blanksOnlyFails) {
            EXPECT_EQ(Text(Base64Decode(c.text, TBase64Strays::BlanksOnly)), c.skip) << c.text;
            continue;
        }
        try {
            Base64Decode(c.text, TBase64Strays::BlanksOnly);
            ADD_FAILURE() << c.text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), "Invalid base64 data");
        }
    }
}

// Decoded into a buffer of exactly the bound, and in place (the text's own buffer): both give
// `expected`.
::testing::AssertionResult DecodesTo(const std::string& text, TBase64Strays strays,
                                     const std::vector<std::uint8_t>& expected) {
    std::vector<std::uint8_t> out(Base64DecodedSizeBound(text.size()));
    out.resize(Base64DecodeInto(text, out.data(), strays));
    std::string inPlace = text;
    auto* const first = reinterpret_cast<std::uint8_t*>(inPlace.data());
    const std::size_t n = Base64DecodeInto(inPlace, first, strays);
    if (out != expected) {
        return ::testing::AssertionFailure() << "into the bound: " << text;
    }
    if (std::vector<std::uint8_t>(first, first + n) != expected) {
        return ::testing::AssertionFailure() << "in place: " << text;
    }
    return ::testing::AssertionSuccess();
}

// The bound holds for every length and every position of the blanks.
TEST(Base64, DecodesIntoABufferOfTheBound) {
    for (std::size_t size = 0; size < 40; ++size) {
        const std::vector<std::uint8_t> bytes = RandomBytes(size, static_cast<unsigned>(size));
        std::string text = Base64Encode(bytes, false);
        while (!text.empty() && text.back() == '=') {
            text.pop_back();
        }
        for (std::size_t at = 0; at <= text.size(); at += 3) {
            const std::string spaced = text.substr(0, at) + " " + text.substr(at);
            EXPECT_TRUE(DecodesTo(spaced, TBase64Strays::BlanksOnly, bytes));
        }
    }
}

// The rules one character at a time, as the fast paths must give them.
std::vector<std::uint8_t> ReferenceDecode(std::string_view text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        const std::size_t value = alphabet.find(c);
        if (value == std::string::npos) {
            continue;
        }
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
    }
    return out;
}

// Long texts with every kind of character at every place, into a buffer of exactly the bound
// and in place: the block decoders stop where the data characters do and agree with the rules.
TEST(Base64, LongTextsDecodeAsCharacterByCharacter) {
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t size = random() % 400;
        std::string text = Base64Encode(RandomBytes(size, static_cast<unsigned>(round)), false);
        // Now and then a character of any value somewhere, "=" included.
        for (int k = static_cast<int>(random() % 4); k > 0 && !text.empty(); --k) {
            text[random() % text.size()] = static_cast<char>(random() % 256);
        }
        ASSERT_TRUE(DecodesTo(text, TBase64Strays::Skip, ReferenceDecode(text)));
    }
}

// The run found is the one longest-possible run of Base64 characters long enough, wherever it
// lies against the blocks the search reads at once; none when two are long enough.
TEST(OnlyLongBase64Run, FindsTheOneLongRun) {
    for (const std::size_t before : {0u, 1u, 15u, 16u, 17u, 40u}) {
        for (const std::size_t length : {7u, 8u, 31u, 33u}) {
            for (const std::size_t after : {0u, 1u, 16u, 23u}) {
                const std::string text = std::string(before, '"') +
                                         std::string(length, 'x').replace(0, 3, "+/=") +
                                         std::string(after, '\xc3');
                const auto run = OnlyLongBase64Run(text, 8);
                if (length < 8) {
                    EXPECT_FALSE(run) << before << " " << length << " " << after;
                    continue;
                }
                ASSERT_TRUE(run) << before << " " << length << " " << after;
                EXPECT_EQ(run->first, before);
                EXPECT_EQ(run->second, before + length);
                EXPECT_FALSE(OnlyLongBase64Run(text + "-" + text, 8));
                EXPECT_TRUE(OnlyLongBase64Run(text + "-abc", 8));
            }
        }
    }
    // Every character outside the alphabet ends a run.
    for (int c = 0; c < 256; ++c) {
        const bool base64 = std::isalnum(c) || c == '+' || c == '/' || c == '=';
        const std::string text = std::string(20, 'A') + static_cast<char>(c) + "AAAA";
        EXPECT_EQ(OnlyLongBase64Run(text, 22).has_value(), base64) << c;
    }
}

}  // namespace
}  // namespace velm

#include "codec/Base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/Exception.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velm {

namespace {

constexpr std::size_t kLineChars = 76;
constexpr std::size_t kLineBytes = kLineChars / 4 * 3;

// Values of the alphabet; kBlank for CR, LF, blank and tab, kPad for "=", kStray for the rest.
constexpr std::uint8_t kBlank = 64, kPad = 65, kStray = 66;
constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kStray);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = i;
    }
    for (char c : {'\r', '\n', ' ', '\t'}) {
        table[static_cast<unsigned char>(c)] = kBlank;
    }
    table['='] = kPad;
    return table;
}();

// The three bytes of a group of four characters, each character's bits already at their place
// in a little-endian word: the four values of a group OR-ed give its bytes at once. A character
// outside the alphabet has kNotData set, which no data character has.
constexpr std::uint32_t kNotData = 1u << 24;
using TGroupTable = std::array<std::uint32_t, 256>;
constexpr std::array<TGroupTable, 4> kGroupTables = [] {
    std::array<TGroupTable, 4> tables{};
    for (std::size_t c = 0; c < 256; ++c) {
        const std::uint32_t v = kValues[c];
        if (v >= 64) {
            for (auto& table : tables)
                table[c] = kNotData;
            continue;
        }
        tables[0][c] = v << 2;
        tables[1][c] = (v >> 4) | ((v & 0x0F) << 12);
        tables[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        tables[3][c] = v << 16;
    }
    return tables;
}();

// The two characters of every 12 bits: a group of three bytes is two lookups.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        pairs[i] = {alphabet[i >> 6], alphabet[i & 0x3F]};
    }
    return pairs;
}();

#if defined(__x86_64__)
// Sixteen data characters at a time into twelve bytes, while at least 32 characters are left
// (the sixteen bytes stored for twelve then stay within the decoded size bound, and, decoding in
// place, behind the characters read); stops at the first block that holds anything but data
// characters. Returns the characters decoded, a multiple of 16.
__attribute__((target("ssse3"))) std::size_t DecodeBlocksSsse3(const unsigned char* in,
                                                               std::size_t count,
                                                               std::uint8_t* out) {
    // A character's class by its high and by its low half-byte: a data character is one whose
    // two classes share no bit. Then the offset that takes it to its value, by its high
    // half-byte ("/" apart, as the only data character of its row besides "+").
    const __m128i lowClass = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i highClass = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i slash = _mm_set1_epi8(0x2F);
    const __m128i zero = _mm_setzero_si128();
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t done = 0;
    for (; count - done >= 32; done += 16, out += 12) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        const __m128i high = _mm_and_si128(_mm_srli_epi32(chars, 4), slash);
        const __m128i low = _mm_and_si128(chars, slash);
        const __m128i classes =
            _mm_and_si128(_mm_shuffle_epi8(lowClass, low), _mm_shuffle_epi8(highClass, high));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(classes, zero)) != 0xFFFF) {
            break;
        }
        const __m128i row = _mm_add_epi8(_mm_cmpeq_epi8(chars, slash), high);
        const __m128i values = _mm_add_epi8(chars, _mm_shuffle_epi8(offsets, row));
        // Pairs of values into twelve bits, pairs of those into 24, then the three bytes of
        // each group in text order.
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(groups, order));
    }
    return done;
}

const bool kHasSsse3 = __builtin_cpu_supports("ssse3");
#endif

}  // namespace

std::size_t Base64EncodeInto(std::span<const std::uint8_t> bytes, char* out) {
    const std::uint8_t* from = bytes.data();
    const std::uint8_t* const whole = from + bytes.size() / 3 * 3;
    char* to = out;
    // Six bytes at a time from one load while eight can be read.
    if constexpr (std::endian::native == std::endian::little) {
        for (; whole - from >= 8; from += 6, to += 8) {
            std::uint64_t word;
            std::memcpy(&word, from, 8);
            word = __builtin_bswap64(word);  // the first byte on top
            std::memcpy(to, kPairs[(word >> 52) & 0xFFF].data(), 2);
            std::memcpy(to + 2, kPairs[(word >> 40) & 0xFFF].data(), 2);
            std::memcpy(to + 4, kPairs[(word >> 28) & 0xFFF].data(), 2);
            std::memcpy(to + 6, kPairs[(word >> 16) & 0xFFF].data(), 2);
        }
    }
    for (; from != whole; from += 3, to += 4) {
        const std::uint32_t group =
            (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | std::uint32_t{from[2]};
        std::memcpy(to, kPairs[group >> 12].data(), 2);
        std::memcpy(to + 2, kPairs[group & 0xFFF].data(), 2);
    }
    const std::size_t rest = bytes.size() % 3;
    if (rest != 0) {
        const std::uint32_t group =
            (std::uint32_t{from[0]} << 16) | (rest == 2 ? std::uint32_t{from[1]} << 8 : 0);
        std::memcpy(to, kPairs[group >> 12].data(), 2);
        to[2] = rest == 2 ? kPairs[group & 0xFFF][0] : '=';
        to[3] = '=';
        to += 4;
    }
    return static_cast<std::size_t>(to - out);
}

std::string Base64Encode(std::span<const std::uint8_t> bytes, bool breakLines) {
    const std::size_t chars = Base64EncodedSize(bytes.size());
    if (!breakLines || chars <= kLineChars) {
        std::string out(chars, '\0');
        Base64EncodeInto(bytes, out.data());
        return out;
    }
    const std::size_t lines = (chars + kLineChars - 1) / kLineChars;
    std::string out(chars + 2 * (lines - 1), '\0');
    char* to = out.data();
    for (std::size_t i = 0; i < bytes.size(); i += kLineBytes) {
        const std::size_t n = std::min(kLineBytes, bytes.size() - i);
        if (i > 0) {
            *to++ = '\r';
            *to++ = '\n';
        }
        to += Base64EncodeInto(bytes.subspan(i, n), to);
    }
    return out;
}

std::string Base64Encode(std::string_view bytes, bool breakLines) {
    return Base64Encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), breakLines);
}

// A part of the server update is up to 100000 bytes, so this runs over every byte of every
// download: groups of four data characters go at once, anything else one character at a time.
std::size_t Base64DecodeInto(std::string_view text, std::uint8_t* out, TBase64Strays strays) {
    std::size_t n = 0;
    std::uint32_t buffer = 0;
    int bits = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (bits == 0) {
#if defined(__x86_64__)
            if (kHasSsse3 && text.size() - i >= 32) {
                const std::size_t decoded = DecodeBlocksSsse3(bytes + i, text.size() - i, out + n);
                i += decoded;
                n += decoded / 4 * 3;
            }
#endif
            // Four bytes are stored for three: the fourth is overwritten by the next group, and
            // lies within the bound (and, decoding in place, behind the characters read).
            while (i + 4 <= text.size()) {
                const std::uint32_t group =
                    kGroupTables[0][bytes[i]] | kGroupTables[1][bytes[i + 1]] |
                    kGroupTables[2][bytes[i + 2]] | kGroupTables[3][bytes[i + 3]];
                if ((group & kNotData) != 0) {
                    break;
                }
                if constexpr (std::endian::native == std::endian::little) {
                    std::memcpy(out + n, &group, 4);
                } else {
                    out[n] = static_cast<std::uint8_t>(group & 0xFF);
                    out[n + 1] = static_cast<std::uint8_t>((group >> 8) & 0xFF);
                    out[n + 2] = static_cast<std::uint8_t>((group >> 16) & 0xFF);
                }
                n += 3;
                i += 4;
            }
            if (i == text.size()) {
                break;
            }
        }
        const std::uint8_t value = kValues[bytes[i]];
        if (value < 64) {
            buffer = (buffer << 6) | value;
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out[n++] = static_cast<std::uint8_t>((buffer >> bits) & 0xFF);
            }
        } else if (value == kPad) {
            break;
        } else if (value == kStray && strays == TBase64Strays::BlanksOnly) {
            throw EConvertError("Invalid base64 data");
        }
    }
    return n;
}

std::vector<std::uint8_t> Base64Decode(std::string_view text, TBase64Strays strays) {
    std::vector<std::uint8_t> out(Base64DecodedSizeBound(text.size()));
    out.resize(Base64DecodeInto(text, out.data(), strays));
    return out;
}

std::optional<std::pair<std::size_t, std::size_t>> OnlyLongBase64Run(std::string_view text,
                                                                     std::size_t from) {
    from = std::max<std::size_t>(from, 1);
    std::optional<std::pair<std::size_t, std::size_t>> found;
    bool twice = false;
    std::size_t start = 0;  // of the run going on
    // The character at `at` is no Base64: the run before it ends there.
    const auto runEnds = [&](std::size_t at) {
        if (at - start >= from) {
            twice = found.has_value();
            found.emplace(start, at);
        }
        start = at + 1;
    };
    std::size_t i = 0;
#if defined(__x86_64__)
    // Sixteen at a time (SSE2 is part of x86-64): a letter of either case or a digit is at
    // most 25 or 9 above 'a' or '0', unsigned.
    const __m128i lower = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'), zero = _mm_set1_epi8('0'),
                  letters = _mm_set1_epi8(25), digits = _mm_set1_epi8(9), plus = _mm_set1_epi8('+'),
                  slash = _mm_set1_epi8('/'), equals = _mm_set1_epi8('=');
    for (; i + 16 <= text.size() && !twice; i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, lower), a);
        const __m128i digit = _mm_sub_epi8(c, zero);
        const __m128i base64 = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(letter, letters), letter),
                         _mm_cmpeq_epi8(_mm_min_epu8(digit, digits), digit)),
            _mm_or_si128(_mm_cmpeq_epi8(c, plus),
                         _mm_or_si128(_mm_cmpeq_epi8(c, slash), _mm_cmpeq_epi8(c, equals))));
        for (unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(base64)) & 0xFFFFu;
             others != 0 && !twice; others &= others - 1) {
            runEnds(i + static_cast<std::size_t>(std::countr_zero(others)));
        }
    }
#endif
    for (; i < text.size() && !twice; ++i) {
        const std::uint8_t value = kValues[static_cast<unsigned char>(text[i])];
        if (value >= 64 && value != kPad) {
            runEnds(i);
        }
    }
    if (!twice) {
        runEnds(text.size());
    }
    if (twice) {
        return std::nullopt;
    }
    return found;
}

}  // namespace velm

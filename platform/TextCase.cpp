/*
 * Maps the letter case of UTF-8 text and converts between UTF-8 and UTF-16. Case mapping decodes
 * each code point with DecodeAt, maps it with ToLower or ToUpper and re-encodes it with
 * AppendUtf8, copying bytes that start no sequence unchanged; FoldCase skips decoding when every
 * byte is ASCII. The comparison functions fold both sides first and then compare bytes.
 * NextCodePoint is a stricter decoder used by the UTF-16 conversions, which turn bad input into
 * U+FFFD.
 */
#include "platform/TextCase.h"

#include <cstdint>

namespace velm {

namespace {

// Decodes one UTF-8 sequence at `pos`; invalid bytes come back as themselves (length 1) so that
// any byte string survives folding unchanged.
char32_t DecodeAt(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    length = 1;
    if (lead < 0x80) {
        return lead;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        need = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        need = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        need = 3;
        cp = lead & 0x07;
    } else {
        return 0xFFFFFFFF;
    }
    // The last continuation byte sits at pos + need, so it must lie before the end; a sequence cut
    // off by the end is taken one byte at a time.
    if (pos + need >= text.size()) {
        return 0xFFFFFFFF;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0xFFFFFFFF;
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    length = need + 1;
    return cp;
}

// Moves upper-case letters to lower case by a fixed offset per block: U+00C9 becomes U+00E9,
// U+0410 becomes U+0430 (+32), and U+0401 becomes U+0451 (+80). 0xD7 is excluded from the Latin-1
// range and stays as it is.
char32_t ToLower(char32_t cp) {
    if (cp >= U'A' && cp <= U'Z')
        return cp + 32;
    if ((cp >= 0xC0 && cp <= 0xDE) && cp != 0xD7)
        return cp + 32;
    if (cp >= 0x410 && cp <= 0x42F)
        return cp + 32;  // А..Я
    if (cp >= 0x400 && cp <= 0x40F)
        return cp + 80;  // Ѐ..Џ (Ё among them)
    return cp;
}

// The exact reverse of ToLower, with 0xF7 excluded in the same way.
char32_t ToUpper(char32_t cp) {
    if (cp >= U'a' && cp <= U'z')
        return cp - 32;
    if ((cp >= 0xE0 && cp <= 0xFE) && cp != 0xF7)
        return cp - 32;
    if (cp >= 0x430 && cp <= 0x44F)
        return cp - 32;
    if (cp >= 0x450 && cp <= 0x45F)
        return cp - 80;
    return cp;
}

template <typename Map>
std::string MapText(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 1;
        const char32_t cp = DecodeAt(text, pos, length);
        // A byte that DecodeAt rejects is copied raw and skipped on its own, so the next byte is
        // tried as a new start.
        if (cp == 0xFFFFFFFF) {
            out += text[pos];
        } else {
            AppendUtf8(out, map(cp));
        }
        pos += length;
    }
    return out;
}

bool IsPlainAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Chooses the number of bytes by range: U+0416 gives 0xD0 0x96, since 0x416 >> 6 is 0x10 for the
// lead byte and 0x16 goes into the continuation byte.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string FoldCase(std::string_view text) {
    // Fast path: pure ASCII needs only A to Z shifted, with no decoding.
    if (IsPlainAscii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        }
        return out;
    }
    return MapText(text, ToLower);
}

std::string UpperCase(std::string_view text) {
    return MapText(text, ToUpper);
}

// Compares folded copies, so two names that differ only in foldable letters give 0.
int CompareNoCase(std::string_view a, std::string_view b) {
    return FoldCase(a).compare(FoldCase(b));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return CompareNoCase(a, b) == 0;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The next code point of UTF-8 text; a malformed sequence yields U+FFFD and skips one byte.
char32_t NextCodePoint(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos++]);
    if (lead < 0x80) {
        return lead;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        return kReplacement;
    }
    if (pos + extra > text.size()) {
        return kReplacement;
    }
    for (int i = 0; i < extra; ++i) {
        const auto c = static_cast<unsigned char>(text[pos + i]);
        if ((c & 0xC0) != 0x80) {
            return kReplacement;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, values above U+10FFFF and surrogate code points are rejected; pos then stays
    // just past the lead byte, so only one byte is replaced.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return kReplacement;
    }
    pos += extra;
    return cp;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const char32_t cp = NextCodePoint(utf8, pos);
        // Code points above U+FFFF are split into a surrogate pair: U+1F600 minus 0x10000 is
        // 0xF600, which gives 0xD800 + 0x3D and 0xDC00 + 0x200, that is D83D DE00.
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(const char16_t* text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (const char16_t* p = text; *p != 0; ++p) {
        char32_t cp = *p;
        // p[1] can be read here because p[0] is not the terminator. A high surrogate followed by a
        // low one joins into one code point, and the loop then skips the second unit.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

}  // namespace velm

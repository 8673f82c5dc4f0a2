/*
 * Parses and builds DER in memory. Reader walks a byte span one TLV at a time. Each Tlv gives
 * views into the caller's bytes for its content and for the whole element, so that span must
 * outlive them, and failures throw CApiError through Fail. The encoding side composes elements
 * from the inside out with Encode, Seq, Concat and Append, helped by OID and unsigned-integer
 * encoders. StringValueToUtf8 turns the ASN.1 string types into UTF-8.
 */
#include "quillhost/wcrypto/Der.h"

#include "platform/TextCase.h"
#include "quillhost/wcrypto/CApi.h"

namespace velm::der {

void Fail(std::uint32_t code) {
    throw CApiError{code};
}

std::uint8_t Reader::PeekTag() const {
    if (AtEnd()) {
        Fail(capi::CRYPT_E_ASN1_EOD);
    }
    return data_[pos_];
}

Tlv Reader::Read() {
    // Works on a local cursor and stores it in pos_ only after the whole element checks out, so a
    // failing read leaves the reader where it was.
    const std::size_t start = pos_;
    std::size_t p = pos_;
    if (p >= data_.size()) {
        Fail(capi::CRYPT_E_ASN1_EOD);
    }
    Tlv tlv;
    tlv.tag = data_[p++];
    if ((tlv.tag & 0x1F) == 0x1F) {
        Fail(capi::CRYPT_E_ASN1_BADTAG);  // multi-byte tags occur in no structure read here
    }
    if (p >= data_.size()) {
        Fail(capi::CRYPT_E_ASN1_EOD);
    }
    std::size_t length = data_[p++];
    // In the long form the low 7 bits count the length bytes that follow: for 30 82 01 0A the
    // count is 2 and the length 0x010A, or 266.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0) {
            Fail(capi::CRYPT_E_ASN1_CORRUPT);  // indefinite length is not DER
        }
        // Four length bytes keep the length below 2^32; the check against the remaining bytes then
        // rejects any length the data cannot hold.
        if (count > 4) {
            Fail(capi::CRYPT_E_ASN1_LARGE);
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (p >= data_.size()) {
                Fail(capi::CRYPT_E_ASN1_EOD);
            }
            length = (length << 8) | data_[p++];
        }
    }
    // Comparing against size minus p cannot wrap, because each byte read above was checked to lie
    // inside the data.
    if (length > data_.size() - p) {
        Fail(capi::CRYPT_E_ASN1_EOD);
    }
    tlv.content = data_.subspan(p, length);
    pos_ = p + length;
    tlv.whole = data_.subspan(start, pos_ - start);
    return tlv;
}

Tlv Reader::Expect(std::uint8_t t) {
    // A wrong tag fails before Read, so the reader does not move.
    if (PeekTag() != t) {
        Fail(capi::CRYPT_E_ASN1_BADTAG);
    }
    return Read();
}

void Reader::ExpectEnd() const {
    if (!AtEnd()) {
        Fail(capi::CRYPT_E_ASN1_CORRUPT);
    }
}

// A certificate SEQUENCE followed by even one extra byte fails here with CRYPT_E_ASN1_CORRUPT.
Tlv ReadSingle(View data, std::uint8_t expectedTag) {
    Reader r(data);
    Tlv tlv = r.Expect(expectedTag);
    r.ExpectEnd();
    return tlv;
}

std::string OidToText(View content) {
    if (content.empty()) {
        Fail(capi::CRYPT_E_ASN1_CORRUPT);
    }
    std::string text;
    std::uint64_t value = 0;
    bool first = true;
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Each byte adds 7 bits; the check before the shift keeps a subidentifier within 64 bits.
        if (value > (UINT64_MAX >> 7)) {
            Fail(capi::CRYPT_E_ASN1_LARGE);
        }
        value = (value << 7) | (content[i] & 0x7F);
        if (content[i] & 0x80) {
            // A last byte that still has the continuation bit set means a subidentifier was cut
            // off.
            if (i + 1 == content.size()) {
                Fail(capi::CRYPT_E_ASN1_EOD);
            }
            continue;
        }
        if (first) {
            // The first subidentifier holds two arcs: 42 gives "1.2" and 85 gives "2.5", since
            // every value from 80 up belongs to arc 2; a later 0x85 0x03 reads as 5*128+3, or 643.
            const std::uint64_t arc0 = value < 40 ? 0 : (value < 80 ? 1 : 2);
            text = std::to_string(arc0) + "." + std::to_string(value - arc0 * 40);
            first = false;
        } else {
            text += "." + std::to_string(value);
        }
        value = 0;
    }
    return text;
}

bool OidFromText(std::string_view text, Bytes& out) {
    std::vector<std::uint64_t> arcs;
    std::uint64_t value = 0;
    bool digits = false;
    // The loop runs one step past the end so the last arc is flushed like one that ends at a dot;
    // an empty arc, as in "1..2" or "1.2.", returns false.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (!digits) {
                return false;
            }
            arcs.push_back(value);
            value = 0;
            digits = false;
        } else if (text[i] >= '0' && text[i] <= '9') {
            if (value > (UINT64_MAX - 9) / 10) {
                return false;
            }
            value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
            digits = true;
        } else {
            return false;
        }
    }
    // At least two arcs are needed, the second under 40 unless the first is 2, and the limit on
    // the second keeps 2*40 plus it within 64 bits.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
        arcs[1] > UINT64_MAX - 80) {
        return false;
    }
    out.clear();
    // Writes base-128 digits most significant first, with 0x80 on all but the last; ten 7-bit
    // groups cover 64 bits, and 643 comes out as 0x85 0x03.
    auto put = [&out](std::uint64_t v) {
        std::uint8_t tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n > 0) {
            --n;
            out.push_back(static_cast<std::uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0)));
        }
    };
    put(arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) {
        put(arcs[i]);
    }
    return true;
}

Bytes Encode(std::uint8_t t, View content) {
    Bytes out;
    out.reserve(content.size() + 6);
    out.push_back(t);
    const std::size_t n = content.size();
    // Lengths under 128 take one byte; larger ones get a count byte and then the minimal
    // big-endian length, so 300 is written 0x82 0x01 0x2C.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        std::uint8_t len[8];
        int count = 0;
        for (std::size_t v = n; v != 0; v >>= 8) {
            len[count++] = static_cast<std::uint8_t>(v & 0xFF);
        }
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
        while (count > 0) {
            out.push_back(len[--count]);
        }
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes EncodeOid(std::string_view text) {
    Bytes content;
    if (!OidFromText(text, content)) {
        Fail(capi::CRYPT_E_ASN1_INTERNAL);
    }
    return Encode(tag::kOid, content);
}

Bytes EncodeUnsigned(std::uint64_t value) {
    Bytes content;
    // Bytes are built most significant first, and a leading byte with the top bit set would read
    // as negative, so 128 becomes 02 02 00 80 and 0 becomes 02 01 00.
    do {
        content.insert(content.begin(), static_cast<std::uint8_t>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    if (content[0] & 0x80) {
        content.insert(content.begin(), 0);
    }
    return Encode(tag::kInteger, content);
}

void Append(Bytes& to, View what) {
    to.insert(to.end(), what.begin(), what.end());
}

Bytes Seq(View content) {
    return Encode(tag::kSequence, content);
}

Bytes Concat(std::initializer_list<View> parts) {
    Bytes out;
    for (const View part : parts) {
        Append(out, part);
    }
    return out;
}

namespace {

void PutUtf8(std::string& out, std::uint32_t cp) {
    // Surrogates and values past Unicode cannot be written as UTF-8.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    AppendUtf8(out, static_cast<char32_t>(cp));
}

// Checks only the shape of each sequence: the lead byte picks one to three continuation bytes, as
// in 0xC3 0xA9, while a stray continuation byte or a lead from 0xF8 up fails; code point values
// are not decoded.
bool IsValidUtf8(View v) {
    std::size_t i = 0;
    while (i < v.size()) {
        const std::uint8_t c = v[i];
        std::size_t extra = 0;
        if (c >= 0x80) {
            if ((c >> 5) == 6) {
                extra = 1;
            } else if ((c >> 4) == 14) {
                extra = 2;
            } else if ((c >> 3) == 30) {
                extra = 3;
            } else {
                return false;
            }
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if (i + k >= v.size() || (v[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

// Each byte becomes the code point of the same value, so 0xE9 becomes U+00E9, two bytes in UTF-8.
std::string Latin1ToUtf8(View v) {
    std::string out;
    for (std::uint8_t c : v) {
        PutUtf8(out, c);
    }
    return out;
}

}  // namespace

bool StringValueToUtf8(std::uint8_t t, View content, std::string& out) {
    switch (t) {
        case tag::kUtf8:
            // UTF8String content is copied as it is, without a check.
            out.assign(content.begin(), content.end());
            return true;
        case tag::kBmp:
            out.clear();
            // Code units are big-endian pairs, and a trailing odd byte is ignored. A high
            // surrogate followed by a low one joins into one code point, so D83D DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; an unpaired surrogate reaches PutUtf8 and
            // becomes U+FFFD.
            for (std::size_t i = 0; i + 1 < content.size(); i += 2) {
                std::uint32_t cp = (content[i] << 8) | content[i + 1];
                if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < content.size()) {
                    const std::uint32_t lo = (content[i + 2] << 8) | content[i + 3];
                    if (lo >= 0xDC00 && lo < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        i += 2;
                    }
                }
                PutUtf8(out, cp);
            }
            return true;
        case tag::kUniversal:
            out.clear();
            // UniversalString takes four big-endian bytes per code point; one to three trailing
            // bytes are dropped.
            for (std::size_t i = 0; i + 3 < content.size(); i += 4) {
                PutUtf8(out, (static_cast<std::uint32_t>(content[i]) << 24) |
                                 (content[i + 1] << 16) | (content[i + 2] << 8) | content[i + 3]);
            }
            return true;
        case tag::kTeletex:
            // Teletex values in the wild are mostly UTF-8; CryptoAPI tries UTF-8 first too.
            out = IsValidUtf8(content) ? std::string(content.begin(), content.end())
                                       : Latin1ToUtf8(content);
            return true;
        // These types are read byte for byte as Latin-1, which leaves ASCII content unchanged.
        case tag::kNumeric:
        case tag::kPrintable:
        case tag::kVideotex:
        case tag::kIa5:
        case tag::kGraphic:
        case tag::kVisible:
        case tag::kGeneral:
            out = Latin1ToUtf8(content);
            return true;
        // Any other tag returns false and leaves out as it was.
        default:
            return false;
    }
}

}  // namespace velm::der

/*
 * Converts bytes to standard Base64 text and back. The encoder packs three bytes into a 24-bit
 * value and emits four 6-bit indices into the alphabet, padding a short tail with "=". The decoder
 * shifts 6-bit values into a bit buffer and emits a byte whenever eight bits are ready.
 */
#include "quillhost/wcrypto/Base64.h"

namespace velm {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}
}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes, bool breakLines) {
    std::string out;
    // Estimate of the output size: four characters per three bytes, scaled by 78/76 for the CR LF
    // pairs, plus a little slack.
    out.reserve((bytes.size() + 2) / 3 * 4 * 78 / 76 + 4);
    std::size_t lineLength = 0;
    auto put = [&](char c) {
        // The break is written before the 77th character rather than after the 76th, so the text
        // never ends in CR LF. For example, 57 bytes give exactly 76 characters and no break.
        if (breakLines && lineLength == 76) {
            out += "\r\n";
            lineLength = 0;
        }
        out += c;
        ++lineLength;
    };
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(kAlphabet[(v >> 6) & 63]);
        put(kAlphabet[v & 63]);
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        // One leftover byte gives two characters and "=="; two give three and "=". For example,
        // the lone byte 0x4D gives v = 0x4D0000, indices 19 and 16, and so "TQ==".
        const std::uint32_t v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(two ? kAlphabet[(v >> 6) & 63] : '=');
        put('=');
    }
    return out;
}

std::vector<std::uint8_t> Base64Decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') {
            break;
        }
        const int v = ValueOf(c);
        if (v < 0) {
            continue;
        }
        // Only the low bits of acc matter, and bits stays below 8 after each step. For "TW", 19
        // and 22 give 12 bits 010011010110; (acc >> 4) & 0xFF is 0x4D, leaving 4 bits.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace velm

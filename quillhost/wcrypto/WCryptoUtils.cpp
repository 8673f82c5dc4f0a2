/*
 * Wraps the certificate services' two-call pattern, where the first call reports a size and the
 * second fills a buffer of that size, into byte vectors. It also formats bytes as hexadecimal text
 * and turns NAME=VALUE lists into X.500 text. Every failed call throws through
 * RaiseLastCryptoError right after the call, so the thread's last error is still the service's
 * own. TWCryptoBlob keeps its bytes behind a shared pointer to a const vector. Encode and Decode
 * swap that pointer rather than the bytes, so copies taken earlier keep their old contents.
 */
#include "quillhost/wcrypto/WCryptoUtils.h"

#include "platform/Exception.h"

namespace velm {

void RaiseLastCryptoError(std::string_view additional) {
    throw EOSError(static_cast<std::int32_t>(capi::GetLastError()), additional);
}

TBytes EncodeObject(capi::DWORD encodingType, capi::LPCSTR_STRUCT structType,
                    const void* structure) {
    capi::DWORD size = 0;
    // A null output buffer makes the call only report the needed size.
    if (!capi::CryptEncodeObject(encodingType, structType, structure, nullptr, &size)) {
        RaiseLastCryptoError();
    }
    TBytes out(size);
    if (!capi::CryptEncodeObject(encodingType, structType, structure, out.data(), &size)) {
        RaiseLastCryptoError();
    }
    // The second call reports the bytes actually written, which can be fewer than the first
    // estimate.
    out.resize(size);
    return out;
}

TBytes DecodeObject(capi::DWORD encodingType, capi::LPCSTR_STRUCT structType,
                    const std::uint8_t* encoded, capi::DWORD length, capi::DWORD flags) {
    capi::DWORD size = 0;
    if (!capi::CryptDecodeObject(encodingType, structType, encoded, length, flags, nullptr,
                                 &size)) {
        RaiseLastCryptoError();
    }
    TBytes out(size);
    if (!capi::CryptDecodeObject(encodingType, structType, encoded, length, flags, out.data(),
                                 &size)) {
        RaiseLastCryptoError();
    }
    return out;
}

// The default blob holds an empty vector, so FBytes is never null and Blob, Bytes and As can
// dereference it.
TWCryptoBlob::TWCryptoBlob() : FBytes(std::make_shared<const TBytes>()) {}

TWCryptoBlob TWCryptoBlob::Create(TBytes bytes) {
    TWCryptoBlob blob;
    blob.FBytes = std::make_shared<const TBytes>(std::move(bytes));
    return blob;
}

void TWCryptoBlob::Encode(capi::DWORD encodingType, capi::LPCSTR_STRUCT structType,
                          const void* structure) {
    FBytes = std::make_shared<const TBytes>(EncodeObject(encodingType, structType, structure));
}

const void* TWCryptoBlob::Decode(capi::DWORD encodingType, capi::LPCSTR_STRUCT structType,
                                 const std::uint8_t* encoded, capi::DWORD length,
                                 capi::DWORD flags) {
    FBytes = std::make_shared<const TBytes>(
        DecodeObject(encodingType, structType, encoded, length, flags));
    // The decoded structure sits at the start of the buffer, and its inner pointers lead further
    // into the same buffer.
    return FBytes->data();
}

capi::CRYPT_DATA_BLOB TWCryptoBlob::Blob() const {
    // CryptoAPI's blob carries a non-const pointer; nobody writes through it.
    return capi::CRYPT_DATA_BLOB{
        static_cast<capi::DWORD>(FBytes->size()),
        FBytes->empty() ? nullptr : const_cast<std::uint8_t*>(FBytes->data())};
}

std::string BytesToHexStr(const std::uint8_t* bytes, std::size_t count, std::string_view separator,
                          bool reversed) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // For example, 3 bytes with separator ":" reserve 9 characters for the 8-character result
    // "0A:1B:2C".
    out.reserve(count * (2 + separator.size()));
    for (std::size_t i = 0; i < count; ++i) {
        // With reversed set and count 3, i = 0 reads byte 2, so the last byte comes out first.
        const std::uint8_t b = bytes[reversed ? count - 1 - i : i];
        if (i > 0) {
            out += separator;
        }
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string StringsToRDNStr(const std::vector<std::string>& entries) {
    std::string out;
    bool first = true;
    for (const auto& raw : entries) {
        std::size_t b = 0, e = raw.size();
        // Characters with codes up to 32 (the blank and control characters) are trimmed. The
        // unsigned cast keeps UTF-8 bytes above 127 from comparing as negative and being trimmed.
        while (b < e && static_cast<unsigned char>(raw[b]) <= 32) {
            ++b;
        }
        while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 32) {
            --e;
        }
        if (b == e) {
            continue;
        }
        const std::string_view entry(raw.data() + b, e - b);
        if (!first) {
            out += ',';
        }
        first = false;
        // Only the first "=" splits the entry; any later "=" stays in the value.
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            // For example, the entry "O" becomes O="".
            out += entry;
            out += "=\"\"";
            continue;
        }
        out += entry.substr(0, eq + 1);
        out += '"';
        // For example, CN=a"b becomes CN="a""b".
        for (char c : entry.substr(eq + 1)) {
            out += c;
            if (c == '"') {
                out += '"';
            }
        }
        out += '"';
    }
    return out;
}

}  // namespace velm

#include "client/serverconn/CompressionUtils.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>

namespace velm {

namespace {

// zlib's window bits for a gzip member: zlib writes and checks header and trailer itself.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

[[noreturn]] void DataError() {
    throw EZDecompressionError("data error");
}

std::uint32_t GetLE32(std::string_view data, std::size_t pos) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(data[pos + i]);
    }
    return value;
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* decompressor) const {
        libdeflate_free_decompressor(decompressor);
    }
};

// The gzip header's flags (RFC 1952).
constexpr unsigned kFlagHeaderCrc = 0x02;
constexpr unsigned kFlagExtra = 0x04;
constexpr unsigned kFlagName = 0x08;
constexpr unsigned kFlagComment = 0x10;
constexpr std::size_t kGzipHeaderSize = 10;

// A header with FHCRC ends in the low half of its own CRC-32. The whole-buffer inflater skips
// it, so it is checked here; the rest of the header is the inflater's to check.
void CheckHeaderCrc(std::string_view member) {
    if (member.size() < kGzipHeaderSize ||
        (static_cast<unsigned char>(member[3]) & kFlagHeaderCrc) == 0) {
        return;
    }
    const unsigned flags = static_cast<unsigned char>(member[3]);
    std::size_t pos = kGzipHeaderSize;
    if ((flags & kFlagExtra) != 0) {
        if (member.size() - pos < 2) {
            DataError();
        }
        pos += 2 + (static_cast<unsigned char>(member[pos]) |
                    (static_cast<std::size_t>(static_cast<unsigned char>(member[pos + 1])) << 8));
    }
    for (const unsigned field : {kFlagName, kFlagComment}) {
        if ((flags & field) != 0 && pos < member.size()) {
            pos = member.find('\0', pos);
            pos = pos == std::string_view::npos ? member.size() : pos + 1;
        }
    }
    if (pos > member.size() || member.size() - pos < 2) {
        DataError();
    }
    const std::uint32_t crc = libdeflate_crc32(0, member.data(), pos);
    const unsigned stored =
        static_cast<unsigned char>(member[pos]) |
        (static_cast<unsigned>(static_cast<unsigned char>(member[pos + 1])) << 8);
    if ((crc & 0xFFFF) != stored) {
        DataError();
    }
}

std::string StripTrailingControls(std::string text) {
    std::size_t end = text.size();
    while (end > 0 && static_cast<unsigned char>(text[end - 1]) < 33) {
        --end;
    }
    text.resize(end);
    return text;
}

}  // namespace

EExpandedSizeError::EExpandedSizeError(std::size_t maxSize)
    : Exception("Распакованный ответ больше допустимого размера (" + std::to_string(maxSize) +
                " байт, настройка MaxExpandedSize)") {}

std::string GzipMember(std::string_view data) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw Exception("Compression error");
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);
    // zlib's header names its own system; ours says 0 on every platform (no name, time 0).
    gz_header header{};
    header.os = 0;
    if (deflateSetHeader(&stream, &header) != Z_OK) {
        throw Exception("Compression error");
    }
    // deflateBound counts the gzip header and trailer.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        throw Exception("Compression error");
    }
    out.resize(stream.total_out);
    return out;
}

std::string GunzipMember(std::string_view member, std::size_t maxSize) {
    CheckHeaderCrc(member);
    const std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) {
        throw std::bad_alloc();
    }
    // The member arrives whole and is inflated in one call, which needs the whole output at
    // once. The length in the trailer (when the member ends the data) sizes it. It is only a
    // hint: it is capped by what deflate can expand the input to (about 1032 to 1), so a forged
    // length cannot make a small frame allocate much, and the output grows (and the member is
    // inflated again) when the hint was short; never beyond the cap.
    constexpr std::size_t kMaxDeflateRatio = 1032;
    std::size_t capacity = 64 * 1024;
    if (member.size() >= 18) {
        const std::size_t bound = member.size() * kMaxDeflateRatio;
        capacity = std::max<std::size_t>(
            capacity, std::min<std::size_t>(GetLE32(member, member.size() - 4), bound));
    }
    std::string out(std::min(capacity, maxSize), '\0');
    while (true) {
        std::size_t consumed = 0;  // asking for it lets bytes follow the member
        std::size_t produced = 0;
        // libdeflate checks the header, the CRC-32 and the length of the trailer.
        const libdeflate_result rc =
            libdeflate_gzip_decompress_ex(decompressor.get(), member.data(), member.size(),
                                          out.data(), out.size(), &consumed, &produced);
        if (rc == LIBDEFLATE_SUCCESS) {
            out.resize(produced);
            return out;
        }
        if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) {
            DataError();  // a bad header, corrupt or truncated data, wrong check values
        }
        if (out.size() >= maxSize) {
            throw EExpandedSizeError(maxSize);
        }
        out.resize(out.size() > maxSize / 2 ? maxSize : out.size() * 2);
    }
}

std::string CompressData(std::string_view data) {
    if (data.size() <= kCompressThreshold) {
        return std::string(data);
    }
    return std::string(kGzipV2Marker) + GzipMember(data);
}

std::string DecompressData(std::string_view data, std::size_t maxSize) {
    if (!data.starts_with(kGzipV2Marker)) {
        return std::string(data);
    }
    return StripTrailingControls(GunzipMember(data.substr(kGzipV2Marker.size()), maxSize));
}

std::string ReadAnswerData(std::istream& stream) {
    std::string data((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    return DecompressData(data);
}

}  // namespace velm

#include "client/serverconn/CompressionUtils.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>

namespace velm {

namespace {

constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;

[[noreturn]] void DataError() {
    throw EZDecompressionError("data error");
}

void PutLE32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::uint32_t GetLE32(std::string_view data, std::size_t pos) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(data[pos + i]);
    }
    return value;
}

struct InflateDeleter {
    void operator()(z_stream* stream) const {
        inflateEnd(stream);
        delete stream;
    }
};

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
    // Header: magic, deflate, no flags, time 0, extra flags 0, OS 0.
    std::string out("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x00", 10);
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw Exception("Compression error");
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);
    const std::size_t headerSize = out.size();
    out.resize(headerSize + deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + headerSize);
    stream.avail_out = static_cast<uInt>(out.size() - headerSize);
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        throw Exception("Compression error");
    }
    out.resize(headerSize + stream.total_out);
    const uLong crc =
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size());
    PutLE32(out, static_cast<std::uint32_t>(crc));
    PutLE32(out, static_cast<std::uint32_t>(data.size() & 0xFFFFFFFFu));
    return out;
}

std::string GunzipMember(std::string_view member, std::size_t maxSize) {
    if (member.size() < 10 || static_cast<unsigned char>(member[0]) != 0x1F ||
        static_cast<unsigned char>(member[1]) != 0x8B || member[2] != 8) {
        DataError();
    }
    const auto flags = static_cast<unsigned char>(member[3]);
    if (flags >= 32) {
        DataError();
    }
    std::size_t pos = 10;
    if (flags & kFlagExtra) {
        if (pos + 2 > member.size()) {
            DataError();
        }
        const std::size_t extraLen = static_cast<unsigned char>(member[pos]) |
                                     (static_cast<unsigned char>(member[pos + 1]) << 8);
        pos += 2 + extraLen;
    }
    for (unsigned char zeroTerminated : {kFlagName, kFlagComment}) {
        if (flags & zeroTerminated) {
            const std::size_t zero = member.find('\0', pos);
            if (zero == std::string_view::npos) {
                DataError();
            }
            pos = zero + 1;
        }
    }
    if (flags & kFlagHeaderCrc) {
        pos += 2;
    }
    if (pos > member.size()) {
        DataError();
    }

    std::unique_ptr<z_stream, InflateDeleter> stream(new z_stream{});
    if (inflateInit2(stream.get(), -MAX_WBITS) != Z_OK) {
        delete stream.release();
        DataError();
    }
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data() + pos));
    stream->avail_in = static_cast<uInt>(member.size() - pos);
    // The length in the trailer (when the member ends the data) sizes the output once. It is
    // only a hint: it is capped by what deflate can expand the input to (about 1032 to 1), so
    // a forged length cannot make a small frame allocate much, and the output grows when the
    // hint was short.
    constexpr std::size_t kMaxDeflateRatio = 1032;
    std::size_t capacity = 64 * 1024;
    if (member.size() >= pos + 8) {
        const std::size_t bound = (member.size() - pos) * kMaxDeflateRatio;
        capacity = std::max<std::size_t>(
            capacity, std::min<std::size_t>(GetLE32(member, member.size() - 4), bound) + 1);
    }
    // One byte more than the cap shows an overflow without holding more than that.
    const std::size_t limit = maxSize == kNoSizeLimit ? kNoSizeLimit : maxSize + 1;
    std::string out(std::min(capacity, limit), '\0');
    std::size_t produced = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (produced == out.size()) {
            if (out.size() >= limit) {
                throw EExpandedSizeError(maxSize);
            }
            out.resize(out.size() > limit / 2 ? limit : out.size() * 2);
        }
        stream->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream->avail_out =
            static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
        const uInt offered = stream->avail_out;
        rc = inflate(stream.get(), Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            DataError();  // corrupt data, or the member ends before its deflate stream does
        }
        produced += offered - stream->avail_out;
        if (rc == Z_OK && stream->avail_in == 0 && stream->avail_out != 0) {
            DataError();
        }
    }
    if (produced > maxSize) {
        throw EExpandedSizeError(maxSize);
    }
    out.resize(produced);
    const std::size_t trailer = pos + stream->total_in;
    if (trailer + 8 > member.size()) {
        DataError();
    }
    const uLong crc =
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()), out.size());
    if (GetLE32(member, trailer) != static_cast<std::uint32_t>(crc) ||
        GetLE32(member, trailer + 4) != static_cast<std::uint32_t>(out.size() & 0xFFFFFFFFu)) {
        DataError();
    }
    return out;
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

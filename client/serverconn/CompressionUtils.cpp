#include "client/serverconn/CompressionUtils.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>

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
    std::unique_ptr<z_stream, InflateDeleter> stream(new z_stream{});
    if (inflateInit2(stream.get(), kGzipWindowBits) != Z_OK) {
        delete stream.release();
        DataError();
    }
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream->avail_in = static_cast<uInt>(member.size());
    // The length in the trailer (when the member ends the data) sizes the output once. It is
    // only a hint: it is capped by what deflate can expand the input to (about 1032 to 1), so
    // a forged length cannot make a small frame allocate much, and the output grows when the
    // hint was short.
    constexpr std::size_t kMaxDeflateRatio = 1032;
    std::size_t capacity = 64 * 1024;
    if (member.size() >= 18) {
        const std::size_t bound = member.size() * kMaxDeflateRatio;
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
        // zlib checks the header, the CRC-32 and the length of the trailer.
        rc = inflate(stream.get(), Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            DataError();  // a bad header, corrupt data, wrong check values
        }
        produced += offered - stream->avail_out;
        if (rc == Z_OK && stream->avail_in == 0 && stream->avail_out != 0) {
            DataError();  // the member ends before its trailer does
        }
    }
    if (produced > maxSize) {
        throw EExpandedSizeError(maxSize);
    }
    out.resize(produced);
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

// The "gzipv2" framing of request and answer bodies: the six bytes "gzipv2" followed by one gzip
// member. Bodies of 8192 bytes or less travel as they are; a reader recognises a compressed body
// by the marker alone. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "platform/Exception.h"

namespace velm {

inline constexpr std::string_view kGzipV2Marker = "gzipv2";
// Bodies longer than this are compressed.
inline constexpr std::size_t kCompressThreshold = 8192;

// A gzip member that cannot be read (bad header, corrupt deflate data, wrong check values).
class EZDecompressionError : public Exception {
  public:
    using Exception::Exception;
    const char* ClassName() const override { return "EZDecompressionError"; }
};

// A gzip member that expands to more than the reader's cap: the reader stops at the cap, so a
// small "bomb" never takes more memory than the cap allows.
class EExpandedSizeError : public Exception {
  public:
    explicit EExpandedSizeError(std::size_t maxSize);
    const char* ClassName() const override { return "EExpandedSizeError"; }
};

inline constexpr std::size_t kNoSizeLimit = SIZE_MAX;

// The marker and a gzip member of the data when it is longer than kCompressThreshold, else the
// data unchanged. The member's header is fixed (no name, time 0, OS 0) so that both sides of the
// wire produce the same bytes.
std::string CompressData(std::string_view data);
// Data that begins with the marker is decompressed and loses its trailing bytes below 33; other
// data comes back unchanged. Corrupt data fails with EZDecompressionError("data error"), data
// that expands to more than `maxSize` bytes with EExpandedSizeError.
std::string DecompressData(std::string_view data, std::size_t maxSize = kNoSizeLimit);
// The whole answer stream, decompressed when it begins with the marker.
std::string ReadAnswerData(std::istream& stream);

// One gzip member (RFC 1952) of the data, with the fixed header described above.
std::string GzipMember(std::string_view data);
// The content of the gzip member at the start of `member`; bytes behind the member are ignored.
// More than `maxSize` bytes of content fail with EExpandedSizeError before they are held.
std::string GunzipMember(std::string_view member, std::size_t maxSize = kNoSizeLimit);

}  // namespace velm

// Date-time texts of the wire, path normalisation and the CRC-32 checksum of files.
// Pure functions apart from the file access of FileCRC32; thread-safe.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "client/common/DateTime.h"

namespace velm {

// "YYYY-MM-DD", "HH:MM:SS.ZZZ" or both joined with "T"; empty for 0.
std::string DateTimeToText(TDateTime value);
// The reverse of DateTimeToText; fails with EConvertError
// "Can not convert string to TDateTime: <text>" for a text of an unknown length, and with the
// checked encoders' EConvertError for out-of-range parts.
TDateTime TextToDateTime(std::string_view text);

// Appends the path delimiter to a non-empty path that does not end with one.
std::string AddTrailingBackslash(std::string_view path);
// Platform form of a path: every "\" becomes "/", doubled delimiters after the first character
// become single ones (a leading pair survives), trailing delimiters are removed while the path
// keeps at least two characters.
std::string NormalizePath(std::string_view path);

// CRC-32 (zlib, start value 0) of the whole content of the stream, read from its start in
// blocks of 4096 bytes; the position is restored afterwards. 0 for no stream.
std::uint32_t StreamCRC32(std::istream* stream);
// CRC-32 of a file's content. Fails with EOSError when the file cannot be opened or read.
std::uint32_t FileCRC32(const std::string& fileName);
// The CRC-32 `crc` of some bytes continued over `data` (start with 0): the checksum of a file
// written piece by piece, without reading it back.
std::uint32_t ContinueCRC32(std::uint32_t crc, std::string_view data);

}  // namespace velm

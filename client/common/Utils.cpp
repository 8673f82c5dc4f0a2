#include "client/common/Utils.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>

#include "client/common/StrUtils.h"
#include "platform/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Names.h"

namespace velm {

namespace {

constexpr std::string_view kNoDate = "1899-12-30";
constexpr std::string_view kNoTime = "00:00:00.000";

int DigitAt(std::string_view text, std::size_t pos) {
    return text[pos] - '0';
}

int TwoDigits(std::string_view text, std::size_t pos) {
    return DigitAt(text, pos) * 10 + DigitAt(text, pos + 1);
}

TDateTime DateAt(std::string_view text) {
    const int year = DigitAt(text, 0) * 1000 + DigitAt(text, 1) * 100 + TwoDigits(text, 2);
    return EncodeDate(year, TwoDigits(text, 5), TwoDigits(text, 8));
}

// hours at `pos`, minutes at pos+3, seconds at pos+6, milliseconds from pos+9 to the end.
TDateTime TimeAt(std::string_view text, std::size_t pos) {
    return EncodeTime(TwoDigits(text, pos), TwoDigits(text, pos + 3), TwoDigits(text, pos + 6),
                      StrToInt(text.substr(pos + 9)));
}

}  // namespace

std::string DateTimeToText(TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    char date[32];
    char time[32];
    std::snprintf(date, sizeof(date), "%04d-%02d-%02d", p.year, p.month, p.day);
    std::snprintf(time, sizeof(time), "%02d:%02d:%02d.%03d", p.hour, p.minute, p.second,
                  p.millisecond);
    if (date == kNoDate) {
        return time == kNoTime ? std::string() : std::string(time);
    }
    if (time == kNoTime) {
        return date;
    }
    return std::string(date) + "T" + time;
}

TDateTime TextToDateTime(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const std::size_t length = text.size();
    if (length == 10) {
        return DateAt(text);
    }
    if (length == 12) {
        return TimeAt(text, 0);
    }
    if (length >= 21 && length <= 29) {
        const std::string_view used = text.substr(0, 23);
        return CombineDateTime(DateAt(used), TimeAt(used, 11));
    }
    throw EConvertError("Can not convert string to TDateTime: " + std::string(text));
}

std::string AddTrailingBackslash(std::string_view path) {
    std::string result(path);
    if (!result.empty() && result.back() != kPathDelim) {
        result += kPathDelim;
    }
    return result;
}

std::string NormalizePath(std::string_view path) {
    if (path.empty()) {
        return {};
    }
    std::string result(1, path[0] == '\\' ? kPathDelim : path[0]);
    result.reserve(path.size());
    // One left-to-right pass from the second character on: each pair of delimiters becomes one,
    // so three in a row become two and a leading pair (a network path) survives.
    for (std::size_t i = 1; i < path.size(); ++i) {
        const char c = path[i] == '\\' ? kPathDelim : path[i];
        result += c;
        if (c == kPathDelim && i + 1 < path.size() &&
            (path[i + 1] == '\\' || path[i + 1] == kPathDelim)) {
            ++i;
        }
    }
    while (result.size() >= 2 && result.back() == kPathDelim) {
        result.pop_back();
    }
    return result;
}

// The CRC-32 of zlib and of the gzip trailer, by libdeflate: several times zlib's speed where
// the processor multiplies carry-less, and it runs over every byte of an update.
std::uint32_t StreamCRC32(std::istream* stream) {
    if (stream == nullptr) {
        return 0;
    }
    stream->clear();
    const std::streampos saved = stream->tellg();
    stream->seekg(0, std::ios::beg);
    std::uint32_t crc = 0;
    char buffer[4096];
    while (stream->read(buffer, sizeof(buffer)) || stream->gcount() > 0) {
        crc = libdeflate_crc32(crc, buffer, static_cast<std::size_t>(stream->gcount()));
    }
    stream->clear();
    stream->seekg(saved);
    return crc;
}

std::uint32_t ContinueCRC32(std::uint32_t crc, std::string_view data) {
    return libdeflate_crc32(crc, data.data(), data.size());
}

std::uint32_t FileCRC32(const std::string& fileName) {
    // Same checksum as StreamCRC32 over the file, read in large blocks: this runs over every
    // file of a client folder.
    std::uint32_t crc = 0;
    ReadFileBlocks(fileName, [&](const unsigned char* data, std::size_t size) {
        crc = libdeflate_crc32(crc, data, size);
    });
    return crc;
}

}  // namespace velm

#include "quillhost/service/NLibLogger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/TextCase.h"

namespace velm {

namespace {

constexpr std::size_t kKeptLogFiles = 10;

std::tm LocalTime(std::chrono::system_clock::time_point moment) {
    const std::time_t t = std::chrono::system_clock::to_time_t(moment);
    std::tm parts{};
    localtime_r(&t, &parts);
    return parts;
}

std::string FormatTm(const std::tm& parts, const char* format) {
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

}  // namespace

std::string LogSafe(std::string_view text, std::size_t maxBytes) {
    std::size_t keep = std::min(text.size(), maxBytes);
    // Back to the start of a UTF-8 sequence, so that the cut leaves no broken character.
    if (keep < text.size())
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep;
    std::string out;
    out.reserve(keep + 16);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < keep; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (keep < text.size())
        out += "...[" + std::to_string(text.size() - keep) + " more bytes]";
    return out;
}

void TLogger::Write(std::string_view text) {
    std::lock_guard lock(FLock);
    const int fd = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string limitLine;
    // Other programs may read the file meanwhile; one that holds a write lock on it makes the
    // text be lost, as a file opened without write sharing would.
    struct stat status {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &status) == 0) {
        const auto size = static_cast<std::size_t>(status.st_size);
        if (size + text.size() > FMaxBytes) {
            if (FFull) {
                ::close(fd);
                return;
            }
            FFull = true;
            limitLine = "The log has reached " + std::to_string(FMaxBytes) +
                        " bytes; further lines of this day are dropped\r\n";
            text = limitLine;
        }
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
}

void TLogger::WriteLine(std::string_view text) {
    std::string line(text);
    line += "\r\n";
    Write(line);
}

std::string LogFolder() {
    std::string base = GetEnvironmentValue("USERPROFILE").value_or("");
    if (base.empty())
        base = GetEnvironmentValue("HOME").value_or("");
    if (!base.empty() && base.back() != '/')
        base += '/';
    return base + ".velm/quillhost/logs/";
}

std::string FormatLocalDate(std::chrono::system_clock::time_point moment) {
    return FormatTm(LocalTime(moment), "%Y-%m-%d");
}

std::string FormatLocalDateTime(std::chrono::system_clock::time_point moment) {
    return FormatTm(LocalTime(moment), "%Y-%m-%d %H:%M:%S");
}

void WriteStampedLine(ILogger& log, std::string_view text) {
    log.WriteLine(FormatLocalDateTime(std::chrono::system_clock::now()) + " " + std::string(text));
}

void CleanLogFolder(const std::string& folder, const std::string& keepPath) {
    try {
        ForcePrivateDirectory(folder.substr(0, folder.size() - 1));
        std::vector<std::string> files;
        ListDirectory(
            folder,
            [](std::string_view name) {
                return name.size() >= 4 && name.substr(name.size() - 4) == ".log";
            },
            [&](std::string_view name, const TFileStatus& status) {
                if (status.isFile)
                    files.push_back(folder + std::string(name));
            });
        if (files.size() <= kKeptLogFiles)
            return;
        std::sort(files.begin(), files.end());
        const std::size_t excess = files.size() - kKeptLogFiles;
        for (std::size_t i = 0; i < excess; ++i) {
            if (EqualsNoCase(files[i], keepPath))
                break;
            DeleteFile(files[i]);
        }
    } catch (...) {
        // Housekeeping never fails a request.
    }
}

ILoggerPtr TDayLoggers::GetLogger(std::chrono::system_clock::time_point now) {
    const std::string folder = LogFolder();
    const std::string today = folder + FormatLocalDate(now) + ".log";
    ILoggerPtr log;
    {
        std::lock_guard lock(FLock);
        if (FLog && FLog->LogFileName() == today)
            return FLog;
        FLog = std::make_shared<TLogger>(today, FMaxBytes);
        log = FLog;
    }
    CleanLogFolder(folder, today);
    return log;
}

}  // namespace velm

#include "quillhost/service/NLibLogger.h"

#include <fcntl.h>
#include <sys/file.h>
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

void TLogger::Write(std::string_view text) {
    std::lock_guard lock(FLock);
    const int fd = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // Other programs may read the file meanwhile; one that holds a write lock on it makes the
    // text be lost, as a file opened without write sharing would.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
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

void CleanLogFolder(const std::string& folder, const std::string& keepPath) {
    try {
        ForceDirectories(folder);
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
        FLog = std::make_shared<TLogger>(today);
        log = FLog;
    }
    CleanLogFolder(folder, today);
    return log;
}

}  // namespace velm

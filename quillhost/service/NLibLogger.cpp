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

// The local time of a moment, kept per thread for the second it was asked for: the C library
// converts under a lock of its own, and every request asks at least once.
const std::tm& LocalTime(std::chrono::system_clock::time_point moment) {
    thread_local std::time_t tSecond = -1;
    thread_local std::tm tParts{};
    const std::time_t t = std::chrono::system_clock::to_time_t(moment);
    if (t != tSecond) {
        localtime_r(&t, &tParts);
        tSecond = t;
    }
    return tParts;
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

TLogger::TFile::~TFile() {
    ::close(Fd);
}

bool TLogger::IsCurrent(const TFile* file, struct stat& status) const {
    return file != nullptr && ::stat(FFileName.c_str(), &status) == 0 &&
           status.st_dev == file->Device && status.st_ino == file->Inode;
}

void TLogger::Write(std::string_view text) {
    std::shared_ptr<const TFile> file;
    {
        std::lock_guard lock(FLock);
        file = FFile;
    }
    // The file as it is under its name now: one that was removed, renamed or replaced since it
    // was opened is left, and the name opened (made) again. Once, under the lock: two open
    // files of one file would refuse each other's write locks.
    struct stat status {};
    if (!IsCurrent(file.get(), status)) {
        std::lock_guard lock(FLock);
        file = FFile;
        if (!IsCurrent(file.get(), status)) {
            const int fd =
                ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                return;
            auto opened = std::make_shared<TFile>(fd);
            if (::fstat(fd, &status) != 0)
                return;
            opened->Device = status.st_dev;
            opened->Inode = status.st_ino;
            FFull = false;  // a new file has not reached the limit
            FFile = opened;
            file = std::move(opened);
        }
    }
    // Other programs may read the file meanwhile; one that holds a write lock on it makes the
    // text be lost, as a file opened without write sharing would. The lock is the open file's,
    // shared by the threads writing through it.
    if (::flock(file->Fd, LOCK_EX | LOCK_NB) != 0)
        return;
    std::string limitLine;
    if (static_cast<std::size_t>(status.st_size) + text.size() > FMaxBytes) {
        if (FFull.exchange(true)) {
            ::flock(file->Fd, LOCK_UN);
            return;
        }
        limitLine = "The log has reached " + std::to_string(FMaxBytes) +
                    " bytes; further lines of this day are dropped\r\n";
        text = limitLine;
    }
    // One write appends the whole text at the end, so lines of other threads never land
    // inside it.
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(file->Fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::flock(file->Fd, LOCK_UN);
}

void TLogger::WriteLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 2);
    line += text;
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
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ",
                                        &LocalTime(std::chrono::system_clock::now()));
    std::string line;
    line.reserve(n + text.size() + 2);
    line.append(stamp, n);
    line += text;
    line += "\r\n";
    log.Write(line);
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
    std::lock_guard lock(FLock);
    if (FLog && FLog->LogFileName() == today)
        return FLog;
    // The folder is made (and its oldest files dropped) before the logger is handed out: other
    // threads write through it at once, and a file cannot be made in a missing folder.
    CleanLogFolder(folder, today);
    FLog = std::make_shared<TLogger>(today, FMaxBytes);
    return FLog;
}

}  // namespace velm

// The service's log: one UTF-8 text file per day, "<profile>/.velm/quillhost/logs/yyyy-mm-dd.log".
//
// `TLogger` appends to one file. It keeps the file open between writes, but every write goes to
// the file its name stands for at that moment: a file that was deleted, renamed or replaced
// while the program runs is left, and the name opened (made) again, so the file can be read,
// copied, moved away or deleted at any time. A file that cannot be opened, or that another
// program holds a write lock on, loses the text without an error: logging never fails a request.
//
// Nothing a request sends can forge or flood the log: texts that come from requests go through
// `LogSafe` (control characters escaped, length cut with a marker), and a day's file stops
// growing at a size limit, with one line saying so. The folders are made with mode 0700 and the
// files with mode 0600: the log holds what the user signed.
//
// `TDayLoggers` hands out the logger of the current day (the data module's `FLog`): a new logger
// when the day changes, with the folder's housekeeping (the ten newest "*.log" files are kept).
//
// Threads: every call may come from any thread. A `TLogger` appends every text with a single
// write, so lines of different requests do not interleave within a line, and threads do not
// wait for each other to write; `TDayLoggers` replaces its logger under its own lock. A holder of
// yesterday's logger keeps writing into yesterday's file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velm {

class ILogger {
  public:
    virtual ~ILogger() = default;
    virtual std::string LogFileName() = 0;
    // Appends the text (UTF-8, no byte-order mark, no line end).
    virtual void Write(std::string_view text) = 0;
    // Writes the text followed by CR LF in one write.
    virtual void WriteLine(std::string_view text) = 0;
};

using ILoggerPtr = std::shared_ptr<ILogger>;

// The text with every control character written as an escape ("\r", "\n", "\t", "\\" for the
// backslash itself, "\xNN" for the rest), cut to at most `maxBytes` bytes of the original with
// the marker "...[N more bytes]" when longer. A cut never splits a UTF-8 sequence.
std::string LogSafe(std::string_view text, std::size_t maxBytes);

class TLogger : public ILogger {
  public:
    static constexpr std::size_t kDefaultMaxBytes = 64u << 20;
    // Creates nothing on disk. Lines that would take the file past `maxBytes` are dropped; the
    // first dropped one is replaced by a line saying so.
    explicit TLogger(std::string fileName, std::size_t maxBytes = kDefaultMaxBytes)
        : FFileName(std::move(fileName)), FMaxBytes(maxBytes) {}
    std::string LogFileName() override { return FFileName; }
    void Write(std::string_view text) override;
    void WriteLine(std::string_view text) override;

  private:
    // The file as opened, with the identity it had then.
    struct TFile {
        explicit TFile(int fd) : Fd(fd) {}
        ~TFile();
        TFile(const TFile&) = delete;
        TFile& operator=(const TFile&) = delete;
        const int Fd;
        dev_t Device = 0;
        ino_t Inode = 0;
    };
    // True when `file` is the file under the name now (`status` then tells its size).
    bool IsCurrent(const TFile* file, struct stat& status) const;

    const std::string FFileName;
    const std::size_t FMaxBytes;
    std::mutex FLock;
    std::shared_ptr<const TFile> FFile;  // guarded by FLock
    std::atomic<bool> FFull{false};      // the line about the limit has been written
};

// The log folder with a trailing "/": USERPROFILE (else HOME) + ".velm/quillhost/logs/"; the
// relative ".velm/quillhost/logs/" when neither is set.
std::string LogFolder();
// The local date "yyyy-mm-dd" and time "yyyy-mm-dd hh:mm:ss" of a moment.
std::string FormatLocalDate(std::chrono::system_clock::time_point moment);
std::string FormatLocalDateTime(std::chrono::system_clock::time_point moment);
// Writes "<local date and time> <text>" as one line.
void WriteStampedLine(ILogger& log, std::string_view text);

// Deletes the oldest "*.log" files of the folder (byte order of the names, which is date order
// for the dated files) until ten remain; stops at `keepPath`. Creates the folder with mode 0700
// first (an existing one is narrowed to it). Every failure is ignored.
void CleanLogFolder(const std::string& folder, const std::string& keepPath);

class TDayLoggers {
  public:
    explicit TDayLoggers(std::size_t maxBytes = TLogger::kDefaultMaxBytes) : FMaxBytes(maxBytes) {}
    // The logger of the day of `now`; a new one (with housekeeping) when the day changed.
    ILoggerPtr GetLogger(std::chrono::system_clock::time_point now);

  private:
    const std::size_t FMaxBytes;
    std::mutex FLock;
    ILoggerPtr FLog;  // guarded by FLock
};

}  // namespace velm

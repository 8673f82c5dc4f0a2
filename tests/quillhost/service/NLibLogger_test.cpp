/*
 * Checks the service's daily log files: where their folder lies, how TDayLoggers hands out one
 * logger per calendar day, and how old files are pruned when a day's logger is made. It also
 * covers writing under locks, moved or deleted files, many threads, a size cap, and the escaping
 * that LogSafe applies. LoggerTest points USERPROFILE at a fresh temporary home for each test and
 * restores the old value afterwards, so LogFolder resolves under that home. Noon builds time
 * points on chosen dates, which the loggers turn into file names such as 2026-03-09.log.
 */
#include "quillhost/service/NLibLogger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/Environment.h"
#include "tests/quillhost/TestSupport.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Fixture that gives every test its own profile folder; folder is the log folder expected under
// it, with its trailing slash.
class LoggerTest : public ::testing::Test {
  protected:
    // Saved as an optional, so TearDown can also restore a variable that was not set at all.
    void SetUp() override {
        savedProfile = GetEnvironmentValue("USERPROFILE");
        SetEnvironmentValue("USERPROFILE", home.Path());
        folder = home.Path() + "/.velm/quillhost/logs/";
    }
    void TearDown() override { SetEnvironmentValue("USERPROFILE", savedProfile); }
    // Names only, with no path, so cases can compare them with plain file names;
    // directory_iterator throws if the folder does not exist.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.insert(e.path().filename());
        return names;
    }
    // Noon in local time keeps the date stable when the logger adds hours or a daylight-saving
    // shift; for example, Noon plus 11 hours is still the same day.
    static system_clock::time_point Noon(int year, unsigned month, unsigned day) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = static_cast<int>(month) - 1;
        t.tm_mday = static_cast<int>(day);
        t.tm_hour = 12;
        // -1 lets mktime decide whether daylight saving applies on that date.
        t.tm_isdst = -1;
        return system_clock::from_time_t(std::mktime(&t));
    }

    test::TempDir home;
    std::string folder;
    std::optional<std::string> savedProfile;
};

// A profile path with a trailing slash gives no doubled slash; without USERPROFILE, the folder is
// built from HOME.
TEST_F(LoggerTest, FolderComesFromTheProfileElseHome) {
    EXPECT_EQ(LogFolder(), home.Path() + "/.velm/quillhost/logs/");
    SetEnvironmentValue("USERPROFILE", home.Path() + "/");
    EXPECT_EQ(LogFolder(), home.Path() + "/.velm/quillhost/logs/");
    SetEnvironmentValue("USERPROFILE", std::nullopt);
    EXPECT_EQ(LogFolder(), GetEnvironmentValue("HOME").value_or("") + "/.velm/quillhost/logs/");
}

TEST_F(LoggerTest, LinesEndInCrLfAndTextIsWrittenUnchanged) {
    TDayLoggers loggers;
    const ILoggerPtr log = loggers.GetLogger(Noon(2026, 3, 9));
    EXPECT_EQ(log->LogFileName(), folder + "2026-03-09.log");
    EXPECT_FALSE(fs::exists(log->LogFileName()));  // nothing is written until the first line
    log->WriteLine("2026-03-09 12:00:00 >> Sign");
    // Only the line end that WriteLine adds is CR LF; CR LF or a bare LF inside the text is
    // written as given, and Write adds no line end.
    log->WriteLine("Params:\r\nA=1\nB=2");
    log->Write("Ошибка");
    EXPECT_EQ(test::ReadText(log->LogFileName()),
              "2026-03-09 12:00:00 >> Sign\r\nParams:\r\nA=1\nB=2\r\nОшибка");
    // 23:00 of the same day gets the very same logger object, not a new one for the same file.
    EXPECT_EQ(loggers.GetLogger(Noon(2026, 3, 9) + hours(11)), log);
}

// The logger a request took before midnight keeps writing to yesterday's file, even after today's
// logger exists.
TEST_F(LoggerTest, TheFirstRequestAfterMidnightWritesANewFile) {
    TDayLoggers loggers;
    const ILoggerPtr yesterday = loggers.GetLogger(Noon(2026, 3, 9));
    yesterday->WriteLine("old");
    const ILoggerPtr today = loggers.GetLogger(Noon(2026, 3, 10));
    EXPECT_NE(today, yesterday);
    today->WriteLine("new");
    yesterday->WriteLine("late line of a request that began yesterday");
    EXPECT_EQ(test::ReadText(folder + "2026-03-10.log"), "new\r\n");
    EXPECT_EQ(test::ReadText(folder + "2026-03-09.log"),
              "old\r\nlate line of a request that began yesterday\r\n");
}

// The ten newest "*.log" names by sort order are kept. Example: twelve January files plus today's
// (not yet written) leave 2026-01-03 to 2026-01-12, so the first two go. Files not ending in
// ".log" are neither counted nor deleted.
TEST_F(LoggerTest, HousekeepingKeepsTheTenNewest) {
    const struct {
        std::vector<std::string> present;
        std::set<std::string> deleted;
    } cases[] = {
        // Twelve older files: the two that sort first go.
        {{"2026-01-01.log", "2026-01-02.log", "2026-01-03.log", "2026-01-04.log", "2026-01-05.log",
          "2026-01-06.log", "2026-01-07.log", "2026-01-08.log", "2026-01-09.log", "2026-01-10.log",
          "2026-01-11.log", "2026-01-12.log"},
         {"2026-01-01.log", "2026-01-02.log"}},
        // Fifteen with today's among them (a restart during the day): five go, today's stays.
        {{"2026-02-24.log", "2026-02-25.log", "2026-02-26.log", "2026-02-27.log", "2026-02-28.log",
          "2026-03-01.log", "2026-03-02.log", "2026-03-03.log", "2026-03-04.log", "2026-03-05.log",
          "2026-03-06.log", "2026-03-07.log", "2026-03-08.log", "2026-03-09.log", "2026-03-10.log"},
         {"2026-02-24.log", "2026-02-25.log", "2026-02-26.log", "2026-02-27.log",
          "2026-02-28.log"}},
        // A foreign "*.log" that sorts first goes first; other files are not counted.
        {{"1.log", "2026-01-01.log", "2026-01-02.log", "2026-01-03.log", "2026-01-04.log",
          "2026-01-05.log", "2026-01-06.log", "2026-01-07.log", "2026-01-08.log", "2026-01-09.log",
          "2026-01-10.log", "notes.txt", "a.log.bak"},
         {"1.log"}},
    };
    // Each case starts from an empty folder so files of the previous case do not count.
    for (const auto& c : cases) {
        fs::remove_all(folder);
        for (const auto& name : c.present)
            test::WriteText(folder + name, "x");
        // Pruning happens when a day's logger is first made, so a temporary TDayLoggers is enough.
        TDayLoggers().GetLogger(Noon(2026, 3, 10));
        std::set<std::string> expected(c.present.begin(), c.present.end());
        for (const auto& name : c.deleted)
            expected.erase(name);
        EXPECT_EQ(Files(), expected) << c.present.front();
    }
}

// Twelve files, 10 to 21 March, with today set to the 11th: plain keep-ten would delete the 10th
// and the 11th, but deletion stops at today's file, so only the 10th goes and 11 remain.
TEST_F(LoggerTest, HousekeepingStopsAtTodaysFile) {
    // Today's file sorting among the oldest (a clock set back) is never deleted, and nothing
    // after it either.
    for (int day = 10; day <= 21; ++day)
        test::WriteText(folder + "2026-03-" + std::to_string(day) + ".log", "x");
    TDayLoggers().GetLogger(Noon(2026, 3, 11));
    EXPECT_EQ(Files().size(), 11u);
    EXPECT_FALSE(fs::exists(folder + "2026-03-10.log"));
    EXPECT_TRUE(fs::exists(folder + "2026-03-11.log"));
}

// A writer loses its line while another descriptor holds an exclusive flock on the file; the
// logger reports nothing, and later lines are written again.
TEST_F(LoggerTest, FailuresLoseTheTextSilently) {
    TDayLoggers loggers;
    const ILoggerPtr log = loggers.GetLogger(Noon(2026, 3, 10));
    log->WriteLine("first");
    {
        // A reader does not stop logging.
        const int reader = ::open(log->LogFileName().c_str(), O_RDONLY);
        // A plain read-only descriptor does not stop the write.
        log->WriteLine("while read");
        // A writer's lock makes the text be lost.
        ASSERT_EQ(::flock(reader, LOCK_EX), 0);
        log->WriteLine("lost");
        ::close(reader);
    }
    // Once the lock is gone, writing resumes; "lost" is absent from the file.
    log->WriteLine("after");
    EXPECT_EQ(test::ReadText(log->LogFileName()), "first\r\nwhile read\r\nafter\r\n");

    // A log folder that cannot be made: no file, no error.
    SetEnvironmentValue("USERPROFILE", home.Path() + "/blocked");
    // A plain file at .velm makes the log folder impossible to create.
    test::WriteText(home.Path() + "/blocked/.velm", "a file where the folder should be");
    // Even then, GetLogger returns a usable logger that just drops its lines.
    const ILoggerPtr nowhere = TDayLoggers().GetLogger(Noon(2026, 3, 10));
    nowhere->WriteLine("lost");
    EXPECT_FALSE(fs::exists(nowhere->LogFileName()));
}

// The file is opened by its name for each line and appended to, so a line goes wherever that name
// points at the time.
TEST_F(LoggerTest, TheFileMayBeMovedOrDeletedBetweenLines) {
    TDayLoggers loggers;
    const ILoggerPtr log = loggers.GetLogger(Noon(2026, 3, 10));
    log->WriteLine("first");
    // After the rename, "second" lands in a new file under the old name, which the next step
    // deletes.
    fs::rename(log->LogFileName(), folder + "moved.txt");
    log->WriteLine("second");
    // "third" again makes a new file, which the next step deletes before the replacement is
    // written.
    fs::remove(log->LogFileName());
    log->WriteLine("third");
    // Replaced by another file under the same name: the lines go there.
    fs::remove(log->LogFileName());
    // "fourth" is appended to this replacement file, after its own text.
    test::WriteText(log->LogFileName(), "copy\r\n");
    log->WriteLine("fourth");
    EXPECT_EQ(test::ReadText(folder + "moved.txt"), "first\r\n");
    EXPECT_EQ(test::ReadText(log->LogFileName()), "copy\r\nfourth\r\n");
}

// Every thread asks for the day's logger as a request does, the first ones while the folder is
// still being made.
TEST_F(LoggerTest, LinesOfManyThreadsStayWhole) {
    // Eight threads write 500 lines each, every thread with lines of a different length (100 + t
    // characters of x), so a torn or mixed line is easy to tell apart.
    TDayLoggers loggers;
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each line asks for the logger again, as each request does, so GetLogger itself runs
            // concurrently with folder creation.
            for (int i = 0; i < kLines; ++i)
                WriteStampedLine(*loggers.GetLogger(Noon(2026, 3, 10)),
                                 "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                     " " + std::string(100 + t, 'x'));
        });
    for (auto& thread : threads)
        thread.join();
    // getline splits at LF only, so each line read still ends in the CR of its CR LF.
    std::istringstream text(test::ReadText(loggers.GetLogger(Noon(2026, 3, 10))->LogFileName()));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(text, line)) {
        ++count;
        int t = -1, i = -1;
        // %19c fills exactly 19 characters without adding a terminator; the zeroed twentieth byte
        // ends the string.
        char stamp[20] = {};
        // Each line must be the 19-character stamp, a blank, then the thread's text, as written by
        // WriteStampedLine.
        ASSERT_EQ(std::sscanf(line.c_str(), "%19c thread %d line %d", stamp, &t, &i), 3) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;  // every thread's lines in order, none lost
        EXPECT_EQ(line, std::string(stamp) + " thread " + std::to_string(t) + " line " +
                            std::to_string(i) + " " + std::string(100 + t, 'x') + "\r");
    }
    // 8 × 500 = 4000 lines: none was lost or split into two.
    EXPECT_EQ(count, kThreads * kLines);
}

// A day's file stops at its limit with one line saying so; it and its folder are the user's alone.
TEST(LoggerLimits, TheDaysFileIsCappedAndPrivate) {
    // A test of its own without LoggerTest: TLogger and CleanLogFolder take the paths directly.
    test::TempDir dir;
    const std::string folder = dir / "logs/";
    // CleanLogFolder makes the folder (mode 0700) as well as pruning it.
    CleanLogFolder(folder, folder + "today.log");
    EXPECT_EQ(fs::status(dir / "logs").permissions(), fs::perms(0700));
    // Each line is 45 characters plus CR LF, 47 bytes, so 21 lines fit in 1000 bytes (987) and the
    // 22nd goes past the limit.
    TLogger log(folder + "today.log", 1000);
    for (int i = 0; i < 100; ++i)
        log.WriteLine("line " + std::string(40, 'x'));
    const std::string text = test::ReadText(folder + "today.log");
    // The bounds allow for lines up to the limit plus the marker line that follows it.
    EXPECT_LE(text.size(), 1000u + 120u);
    EXPECT_GE(text.size(), 900u);
    const std::string marker =
        "The log has reached 1000 bytes; further lines of this day are dropped\r\n";
    ASSERT_TRUE(text.ends_with(marker)) << text;
    EXPECT_EQ(text.find(marker), text.size() - marker.size());  // once
    EXPECT_EQ(fs::status(folder + "today.log").permissions(), fs::perms(0600));
}

// Control bytes become \r, \n, \t or \xHH, and a backslash is doubled. A text longer than max is
// cut to max bytes and told by "...[N more bytes]": ten a's at max 4 give "aaaa" and 6 more bytes.
TEST(LoggerLimits, LogSafeEscapesControlsAndCutsWithAMarker) {
    const struct {
        std::string text;
        std::size_t max;
        std::string logged;
    } cases[] = {
        {"plain текст", 100, "plain текст"},
        {"a\r\nb\tc\\d\x1b\x7f", 100, "a\\r\\nb\\tc\\\\d\\x1B\\x7F"},
        {std::string(10, 'a'), 4, "aaaa...[6 more bytes]"},
        // The cut never splits a character.
        {"ab" + std::string("ж"), 3, "ab...[2 more bytes]"},
    };
    // "ж" is two bytes in UTF-8: a cut at 3 would split it, so the cut goes back to 2 and reports
    // the 2 remaining bytes.
    for (const auto& c : cases)
        EXPECT_EQ(LogSafe(c.text, c.max), c.logged) << c.text;
}

}  // namespace
}  // namespace velm

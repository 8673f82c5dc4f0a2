/*
 * Converts between calendar dates and times and the day-count value declared in the header, using
 * days since 1970-01-01 as the common scale. EncodeDate checks its arguments, maps the civil date
 * to a day count and shifts it by kUnixDateDelta, and EncodeTime turns a time into a fraction of a
 * day. CombineDateTime joins the two. DecodeDateTime reverses this after rounding to whole
 * milliseconds. Now builds the current local value from the two encoders, and the Unix conversions
 * only rescale and shift.
 */
#include "client/common/DateTime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "platform/Exception.h"

namespace velm {

namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must already be 1..12, because it indexes kDays at month - 1.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil algorithms).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting the year from March puts the leap day at its end, so January and February count as
    // part of the previous year.
    y -= m <= 2;
    // Floor division by 400 that also holds for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, for example 1 March gives 0 and 1 January (m + 9 = 10) gives
    // (1530 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Trace for 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080
    // - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

}  // namespace

TDateTime EncodeDate(int year, int month, int day) {
    // The month is tested before DaysInMonth runs, so the table index stays in range; 2023-02-29
    // fails on the day test.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month)) {
        throw EConvertError("Invalid argument to date encode");
    }
    // 1970-01-01 gives 0 + 25569 = 25569.
    return static_cast<double>(
               DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) +
           kUnixDateDelta;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        millisecond < 0 || millisecond > 999) {
        throw EConvertError("Invalid argument to time encode");
    }
    // 64-bit arithmetic; 12:00:00.000 is 43,200,000 ms and so 0.5.
    const std::int64_t ms = ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
    return static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
}

TDateTime CombineDateTime(TDateTime date, TDateTime time) {
    // A negative date carries its time away from zero: date -1 with time 0.25 gives -1.25.
    return date < 0 ? date - time : date + time;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
    // Rounding before splitting lets a value a hair below a millisecond boundary land on that
    // boundary.
    const auto total = static_cast<std::int64_t>(std::llround(value * kMSecsPerDay));
    const std::int64_t days = total / kMSecsPerDay;  // toward zero, like the time stamp rule
    // The time is taken from the magnitude: -1.25 gives total -108,000,000, days -1 and ms
    // 21,600,000, which is 06:00.
    std::int64_t ms = std::llabs(total) % kMSecsPerDay;
    TDateTimeParts parts;
    // The day count is moved from the 1899 base back to the 1970 base that CivilFromDays expects.
    CivilFromDays(days - static_cast<std::int64_t>(kUnixDateDelta), parts.year, parts.month,
                  parts.day);
    parts.millisecond = static_cast<int>(ms % 1000);
    ms /= 1000;
    parts.second = static_cast<int>(ms % 60);
    ms /= 60;
    parts.minute = static_cast<int>(ms % 60);
    parts.hour = static_cast<int>(ms / 60);
    return parts;
}

TDateTime DateTimeFromUnix(double seconds) {
    // 86400 seconds per day; 0 seconds gives 25569, which is 1970-01-01.
    return seconds / 86400.0 + kUnixDateDelta;
}

double UnixFromDateTime(TDateTime value) {
    return (value - kUnixDateDelta) * 86400.0;
}

TDateTime Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&secs, &local);
    // The milliseconds come from the same time point as secs, so the fraction matches the whole
    // seconds.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    return CombineDateTime(
        EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
        EncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), static_cast<int>(ms)));
}

}  // namespace velm

// The date-time value of the system: a floating count of days since 30 December 1899 with the
// time of day as the fraction. Encoding checks its arguments like the platform's checked
// encoders and fails with EConvertError. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <ctime>

namespace velm {

using TDateTime = double;

// Days between 30 December 1899 and 1 January 1970.
inline constexpr double kUnixDateDelta = 25569.0;
inline constexpr std::int64_t kMSecsPerDay = 86400000;

struct TDateTimeParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Fails with EConvertError "Invalid argument to date encode" outside 1..9999, 1..12, 1..days.
TDateTime EncodeDate(int year, int month, int day);
// Fails with EConvertError "Invalid argument to time encode" outside 0..23, 0..59, 0..59, 0..999.
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
// Date plus time, the time counted away from zero for dates before 1899-12-30.
TDateTime CombineDateTime(TDateTime date, TDateTime time);
// Splits a value into its parts, rounded to the millisecond.
TDateTimeParts DecodeDateTime(TDateTime value);

// Conversions to and from POSIX time (seconds since 1970, UTC, with fraction).
TDateTime DateTimeFromUnix(double seconds);
double UnixFromDateTime(TDateTime value);
// The current local date and time.
TDateTime Now();

}  // namespace velm

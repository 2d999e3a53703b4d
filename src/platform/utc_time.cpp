/*
 * Converts between UTC seconds, calendar dates, text and FILETIME values. Dates pass through a day
 * count in which the year begins on 1 March, so the leap day falls at a year's end; DaysFromCivil
 * and CivilFromDays are inverses over it. ParseUtcTime only reads the fields and leaves range
 * checks to CivilToUtcSeconds, while FormatUtcTime clamps, splits off the time of day and prints.
 */
#include "platform/utc_time.h"

#include <windows.h>

namespace reporter {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 1601-01-01 (the FILETIME origin) to 1970-01-01.
constexpr int64_t kFileTimeEpochSeconds = 11644473600;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted first to round down: -1 gives
  // era -1 and year_of_era 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // Days before the month, counted from March, plus the day: for April the month part is (153 * 1
  // + 2) / 5 = 31, the length of March.
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years have 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01, so that
  // date gives 0.
  return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  // Takes out the leap days before dividing by 365. For 1970-01-01 day_of_era is 135080, and
  // (135080 - 92 + 3 - 0) / 365 gives 369, the year that began in March 1969.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const unsigned month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; CivilToUtcSeconds tests it first.
unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// `count` decimal digits at `at`, nothing else.
bool ReadDigits(std::string_view text, size_t at, size_t count, unsigned* value) {
  unsigned result = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + static_cast<unsigned>(text[i] - '0');
  }
  *value = result;
  return true;
}

// Pads with zeros to the width, which may be at most 8; the value must not be negative.
// FormatUtcTime's clamp keeps the year within its four digits.
void AppendDigits(std::string* text, int64_t value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  text->append(digits, static_cast<size_t>(width));
}

}  // namespace

bool ParseUtcTime(std::string_view text, int64_t* seconds) {
  // 0123456789012345678 9
  // YYYY-MM-DDThh:mm:ssZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  unsigned year, month, day, hour, minute, second;
  if (!ReadDigits(text, 0, 4, &year) || !ReadDigits(text, 5, 2, &month) ||
      !ReadDigits(text, 8, 2, &day) || !ReadDigits(text, 11, 2, &hour) ||
      !ReadDigits(text, 14, 2, &minute) || !ReadDigits(text, 17, 2, &second)) {
    return false;
  }
  return CivilToUtcSeconds(year, month, day, hour, minute, second, seconds);
}

bool CivilToUtcSeconds(int64_t year, unsigned month, unsigned day, unsigned hour,
                       unsigned minute, unsigned second, int64_t* seconds) {
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  *seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return true;
}

std::string FormatUtcTime(int64_t seconds) {
  const int64_t earliest = DaysFromCivil(0, 1, 1) * kSecondsPerDay;
  const int64_t latest = DaysFromCivil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;
  if (seconds < earliest) seconds = earliest;
  if (seconds > latest) seconds = latest;
  int64_t days = seconds / kSecondsPerDay;
  int64_t in_day = seconds % kSecondsPerDay;
  // A time before 1970 can leave a negative remainder: -1 becomes second 86399 of day -1, which is
  // 1969-12-31T23:59:59Z.
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  std::string text;
  text.reserve(20);
  AppendDigits(&text, date.year, 4);
  text += '-';
  AppendDigits(&text, date.month, 2);
  text += '-';
  AppendDigits(&text, date.day, 2);
  text += 'T';
  AppendDigits(&text, in_day / 3600, 2);
  text += ':';
  AppendDigits(&text, in_day / 60 % 60, 2);
  text += ':';
  AppendDigits(&text, in_day % 60, 2);
  text += 'Z';
  return text;
}

int64_t CurrentUtcSeconds() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return FileTimeToUtcSeconds(now);
}

int64_t FileTimeToUtcSeconds(uint64_t file_time) {
  // Divides before subtracting, while the value is still unsigned and counted from 1601, so
  // rounding goes down for times before 1970 too.
  return static_cast<int64_t>(file_time / kFileTimeUnitsPerSecond) - kFileTimeEpochSeconds;
}

int64_t FileTimeToUtcSeconds(const FILETIME& file_time) {
  return FileTimeToUtcSeconds((static_cast<uint64_t>(file_time.dwHighDateTime) << 32) |
                              file_time.dwLowDateTime);
}

}  // namespace reporter

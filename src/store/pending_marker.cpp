#include "store/pending_marker.h"

#include <windows.h>

#include <limits>

#include "platform/text.h"

namespace reporter {
namespace {

constexpr uint32_t kLongestBackoffSeconds = kLongestWaitSeconds;
constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 1601-01-01 (the FILETIME origin) to 1970-01-01.
constexpr int64_t kFileTimeEpochSeconds = 11644473600;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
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

// Digits only, 1 to 2^32 - 1; anything else is no count.
bool ReadAttempts(std::string_view text, uint32_t* attempts) {
  uint32_t value = 0;
  if (!ParsePlainDecimal(text, &value) || value == 0) return false;
  *attempts = value;
  return true;
}

void AppendDigits(std::string* text, int64_t value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  text->append(digits, static_cast<size_t>(width));
}

}  // namespace

PendingMarker FirstAttemptMarker(int64_t now, std::optional<int64_t> not_before) {
  PendingMarker marker;
  marker.attempts = 1;
  marker.first_known = marker.last_known = true;
  marker.first = marker.last = now;
  marker.not_before = not_before;
  return marker;
}

PendingMarker ParsePendingMarker(std::string_view text) {
  PendingMarker marker;
  bool attempts_seen = false;
  bool first_seen = false;
  bool last_seen = false;
  bool not_before_seen = false;
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (name == "attempts" && !attempts_seen) {
      attempts_seen = true;
      if (!ReadAttempts(value, &marker.attempts)) marker.attempts = 1;
    } else if (name == "first" && !first_seen) {
      first_seen = true;
      marker.first_known = ParseUtcTime(value, &marker.first);
    } else if (name == "last" && !last_seen) {
      last_seen = true;
      marker.last_known = ParseUtcTime(value, &marker.last);
    } else if (name == "not_before" && !not_before_seen) {
      not_before_seen = true;
      int64_t seconds = 0;
      if (ParseUtcTime(value, &seconds)) marker.not_before = seconds;
    }
  }
  return marker;
}

std::string FormatPendingMarker(const PendingMarker& marker) {
  std::string text = "attempts=";
  text += std::to_string(marker.attempts);
  text += "\nfirst=";
  text += FormatUtcTime(marker.first);
  text += "\nlast=";
  text += FormatUtcTime(marker.last);
  text += '\n';
  if (marker.not_before) {
    text += "not_before=";
    text += FormatUtcTime(*marker.not_before);
    text += '\n';
  }
  return text;
}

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

uint32_t BackoffSeconds(uint32_t attempts, uint32_t first_step) {
  if (first_step >= kLongestBackoffSeconds) return kLongestBackoffSeconds;
  // Seventeen doublings of a single second already pass 24 hours; stopping
  // there keeps the shift far from overflowing.
  const uint32_t doublings = attempts <= 1 ? 0 : (attempts - 1 < 17 ? attempts - 1 : 17);
  const uint64_t seconds = static_cast<uint64_t>(first_step) << doublings;
  return seconds < kLongestBackoffSeconds ? static_cast<uint32_t>(seconds)
                                          : kLongestBackoffSeconds;
}

bool IsAttemptDue(const PendingMarker& marker, int64_t now, uint32_t first_step) {
  if (!marker.last_known || marker.last < 0 || marker.last > now) return true;
  if (now - marker.last < static_cast<int64_t>(BackoffSeconds(marker.attempts, first_step))) {
    return false;
  }
  if (!marker.not_before) return true;
  const int64_t latest = marker.last + kLongestWaitSeconds;
  return now >= (*marker.not_before < latest ? *marker.not_before : latest);
}

PendingMarker AfterFailedAttempt(const PendingMarker& marker, int64_t now, int64_t fallback_first,
                                 std::optional<int64_t> not_before) {
  PendingMarker next = marker;
  next.not_before = not_before;
  if (next.attempts < std::numeric_limits<uint32_t>::max()) ++next.attempts;
  if (!next.first_known) next.first = fallback_first;
  next.first_known = true;
  next.last_known = true;
  next.last = now;
  return next;
}

int64_t CurrentUtcSeconds() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return FileTimeToUtcSeconds(now);
}

int64_t FileTimeToUtcSeconds(uint64_t file_time) {
  return static_cast<int64_t>(file_time / kFileTimeUnitsPerSecond) - kFileTimeEpochSeconds;
}

int64_t FileTimeToUtcSeconds(const FILETIME& file_time) {
  return FileTimeToUtcSeconds((static_cast<uint64_t>(file_time.dwHighDateTime) << 32) |
                              file_time.dwLowDateTime);
}

}  // namespace reporter

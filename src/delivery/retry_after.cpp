#include "delivery/retry_after.h"

#include <array>
#include <limits>

#include "delivery/retry_rules.h"

#include "platform/text.h"
#include "platform/utc_time.h"

namespace reporter {
namespace {

constexpr int64_t kSecondsPerYear = 31556952;  // an average Gregorian year

constexpr std::array<std::wstring_view, 12> kMonths = {
    L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun", L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
constexpr std::array<std::wstring_view, 7> kShortDays = {L"Mon", L"Tue", L"Wed", L"Thu",
                                                         L"Fri", L"Sat", L"Sun"};
constexpr std::array<std::wstring_view, 7> kLongDays = {
    L"Monday", L"Tuesday", L"Wednesday", L"Thursday", L"Friday", L"Saturday", L"Sunday"};

bool IsBlank(wchar_t unit) { return unit == L' ' || unit == L'\t'; }

std::wstring_view Trimmed(std::wstring_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

struct DateFields {
  int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads the texts of a date one piece at a time; every miss fails for good.
class DateReader {
 public:
  explicit DateReader(std::wstring_view text) : text_(text) {}

  bool ok() const { return ok_; }
  bool done() const { return ok_ && text_.empty(); }

  void Literal(std::wstring_view literal) {
    if (!ok_ || text_.size() < literal.size() ||
        !EqualIgnoringAsciiCase(text_.substr(0, literal.size()), literal)) {
      ok_ = false;
      return;
    }
    text_.remove_prefix(literal.size());
  }

  // Exactly `count` digits.
  unsigned Digits(size_t count) {
    unsigned value = 0;
    if (!ok_ || text_.size() < count) {
      ok_ = false;
      return 0;
    }
    for (size_t i = 0; i < count; ++i) {
      if (text_[i] < L'0' || text_[i] > L'9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + static_cast<unsigned>(text_[i] - L'0');
    }
    text_.remove_prefix(count);
    return value;
  }

  // One of `names`, its index.
  template <size_t N>
  unsigned Name(const std::array<std::wstring_view, N>& names) {
    if (!ok_) return 0;
    for (size_t i = 0; i < N; ++i) {
      const std::wstring_view name = names[i];
      if (text_.size() >= name.size() &&
          EqualIgnoringAsciiCase(text_.substr(0, name.size()), name)) {
        text_.remove_prefix(name.size());
        return static_cast<unsigned>(i);
      }
    }
    ok_ = false;
    return 0;
  }

  // "hh:mm:ss"
  void Time(DateFields* time) {
    time->hour = Digits(2);
    Literal(L":");
    time->minute = Digits(2);
    Literal(L":");
    time->second = Digits(2);
  }

  bool StartsWith(wchar_t unit) const { return ok_ && !text_.empty() && text_.front() == unit; }

 private:
  std::wstring_view text_;
  bool ok_ = true;
};

// A 31st of a 30-day month, a 25th hour or a leap second is no date. Years
// before 1601, which no server sends, are taken for garbage too.
bool ToSeconds(const DateFields& time, int64_t* seconds) {
  if (time.year < 1601) return false;
  return CivilToUtcSeconds(time.year, time.month, time.day, time.hour, time.minute, time.second,
                           seconds);
}

// "Sun, 06 Nov 1994 08:49:37 GMT", or with the obsolete form's
// `day_names`, `separator` and two-digit year "Sunday, 06-Nov-94 08:49:37
// GMT" (the year's century is settled by the caller).
template <size_t N>
bool ParseGmtDate(std::wstring_view text, const std::array<std::wstring_view, N>& day_names,
                  std::wstring_view separator, size_t year_digits, DateFields* time) {
  DateReader reader(text);
  reader.Name(day_names);
  reader.Literal(L", ");
  time->day = reader.Digits(2);
  reader.Literal(separator);
  time->month = reader.Name(kMonths) + 1;
  reader.Literal(separator);
  time->year = reader.Digits(year_digits);
  reader.Literal(L" ");
  reader.Time(time);
  reader.Literal(L" GMT");
  return reader.done();
}

// "Sun Nov  6 08:49:37 1994"
bool ParseAsctimeDate(std::wstring_view text, DateFields* time) {
  DateReader reader(text);
  reader.Name(kShortDays);
  reader.Literal(L" ");
  time->month = reader.Name(kMonths) + 1;
  reader.Literal(L" ");
  if (reader.StartsWith(L' ')) {
    reader.Literal(L" ");
    time->day = reader.Digits(1);
  } else {
    time->day = reader.Digits(2);
  }
  reader.Literal(L" ");
  reader.Time(time);
  reader.Literal(L" ");
  time->year = reader.Digits(4);
  return reader.done();
}

}  // namespace

bool ParseHttpDate(std::wstring_view text, int64_t now, int64_t* seconds) {
  DateFields time;
  if (ParseGmtDate(text, kShortDays, L" ", 4, &time) || ParseAsctimeDate(text, &time)) {
    return ToSeconds(time, seconds);
  }
  time = DateFields();
  if (!ParseGmtDate(text, kLongDays, L"-", 2, &time)) return false;
  // The century that puts the date nearest before now + 50 years.
  const int64_t now_year = 1970 + now / kSecondsPerYear;
  int64_t year = now_year / 100 * 100 + time.year;
  if (year > now_year + 50) year -= 100;
  time.year = year;
  return ToSeconds(time, seconds);
}

std::optional<int64_t> RetryAfterTime(std::wstring_view value, int64_t now) {
  value = Trimmed(value);
  int64_t wait = kLongestWaitSeconds;
  uint32_t delta = 0;
  int64_t date = 0;
  if (ParsePlainDecimal(value, &delta)) {
    wait = delta;
  } else if (!value.empty() && value.find_first_not_of(L"0123456789") == std::wstring_view::npos) {
    // Digits past 2^32 - 1 seconds: far longer than the longest wait.
  } else if (ParseHttpDate(value, now, &date)) {
    wait = date - now;
  }
  if (wait <= 0) return std::nullopt;
  return WaitUntil(now, wait < kLongestWaitSeconds ? now + wait
                                                   : std::numeric_limits<int64_t>::max());
}

}  // namespace reporter

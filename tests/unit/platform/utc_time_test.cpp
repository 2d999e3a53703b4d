/*
 * Checks the conversions between UTC text, seconds since 1970 and Windows file times. One table
 * serves both directions: a valid row is parsed and then formatted back to the same text, while a
 * refused row must leave the output variable as it was. The other tests cover clamping, the start
 * of the file time count and the current clock.
 */
#include "platform/utc_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace reporter {
namespace {

// 2024-02-29T12:34:56Z
constexpr int64_t kLeapDay = 1709210096;

// --- times --------------------------------------------------------------------

struct TimeRow {
  const char* name;
  const char* text;
  bool valid;
  // Read only for valid rows; the 0 in a refused row is never compared.
  int64_t seconds;
};

class ParseUtcTimeTest : public ::testing::TestWithParam<TimeRow> {};

TEST_P(ParseUtcTimeTest, Row) {
  const TimeRow& row = GetParam();
  // No row expects this value, so both a write on failure and a missing write on success are
  // caught.
  int64_t seconds = -12345;
  ASSERT_EQ(ParseUtcTime(row.text, &seconds), row.valid);
  if (!row.valid) {
    EXPECT_EQ(seconds, -12345);
    return;
  }
  EXPECT_EQ(seconds, row.seconds);
  EXPECT_EQ(FormatUtcTime(seconds), row.text);
}

// Row names become test names, so they have to be unique and use only letters, digits and
// underscores. 2147483648 is one more than a signed 32-bit count can hold. 1900 has no leap day,
// but 2000 has one because it divides by 400.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseUtcTimeTest,
    ::testing::Values(TimeRow{"epoch", "1970-01-01T00:00:00Z", true, 0},
                      TimeRow{"leap_day", "2024-02-29T12:34:56Z", true, kLeapDay},
                      TimeRow{"end_of_2038", "2038-01-19T03:14:08Z", true, 2147483648},
                      TimeRow{"year_2999", "2999-12-31T23:59:59Z", true, 32503680000 - 1},
                      TimeRow{"before_1970", "1969-12-31T23:59:59Z", true, -1},
                      TimeRow{"year_zero", "0000-01-01T00:00:00Z", true, -62167219200},
                      TimeRow{"year_9999", "9999-12-31T23:59:59Z", true, 253402300799},
                      TimeRow{"no_leap_day_in_2023", "2023-02-29T00:00:00Z", false, 0},
                      TimeRow{"no_leap_day_in_1900", "1900-02-29T00:00:00Z", false, 0},
                      TimeRow{"leap_day_in_2000", "2000-02-29T00:00:00Z", true, 951782400},
                      TimeRow{"month_13", "2024-13-01T00:00:00Z", false, 0},
                      TimeRow{"month_0", "2024-00-01T00:00:00Z", false, 0},
                      TimeRow{"day_0", "2024-01-00T00:00:00Z", false, 0},
                      TimeRow{"day_31_of_april", "2024-04-31T00:00:00Z", false, 0},
                      TimeRow{"hour_24", "2024-01-01T24:00:00Z", false, 0},
                      TimeRow{"second_60", "2024-01-01T23:59:60Z", false, 0},
                      TimeRow{"no_zone", "2024-01-01T00:00:00", false, 0},
                      TimeRow{"other_zone", "2024-01-01T00:00:00+01:00", false, 0},
                      TimeRow{"space_for_t", "2024-01-01 00:00:00Z", false, 0},
                      TimeRow{"five_digit_year", "12024-01-01T00:00:00Z", false, 0},
                      TimeRow{"sign", "+024-01-01T00:00:00Z", false, 0},
                      TimeRow{"cut_short", "2024-01-01T00:0", false, 0},
                      TimeRow{"empty", "", false, 0}),
    [](const ::testing::TestParamInfo<TimeRow>& info) { return std::string(info.param.name); });

TEST(FormatUtcTime, TimesOutsideTheFourDigitYearsAreClamped) {
  // Both extremes lie far outside the table's limits of -62167219200 for year 0 and 253402300799
  // for the end of 9999.
  EXPECT_EQ(FormatUtcTime(INT64_MIN), "0000-01-01T00:00:00Z");
  EXPECT_EQ(FormatUtcTime(INT64_MAX), "9999-12-31T23:59:59Z");
  EXPECT_EQ(FormatUtcTime(-1), "1969-12-31T23:59:59Z");
}

TEST(FileTimeToUtcSeconds, CountsFrom1970) {
  EXPECT_EQ(FileTimeToUtcSeconds(116444736000000000ull), 0);
  // A second is 10000000 steps of 100 nanoseconds. The extra 9999999 are one step short of another
  // second, so the result must round down.
  EXPECT_EQ(FileTimeToUtcSeconds(116444736000000000ull + 10000000ull * kLeapDay + 9999999),
            kLeapDay);
}

TEST(CurrentUtcSeconds, IsThisCentury) {
  // Wide bounds that still catch a wrong unit or start: milliseconds, or seconds counted from
  // 1601, would pass the upper one.
  const int64_t now = CurrentUtcSeconds();
  EXPECT_GT(now, 946684800);   // 2000
  EXPECT_LT(now, 4102444800);  // 2100
}

}  // namespace
}  // namespace reporter

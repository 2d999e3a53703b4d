/*
 * Checks how a Retry-After value becomes the time before which no new upload may be tried.
 * RetryAfterTime is run over a table of second counts, the three HTTP date forms and malformed
 * text, with results compared as seconds after a fixed kNow. EarliestNextAttempt is then checked
 * for the statuses that let the header count, and ParseHttpDate for the century it gives a
 * two-digit year.
 */
#include "delivery/retry_after.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "delivery/retry_rules.h"
#include "net/report_upload.h"

namespace reporter {
namespace {

// 2024-02-29T12:34:56Z, a Thursday
constexpr int64_t kNow = 1709210096;
constexpr int64_t kDay = 86400;

struct RetryRow {
  const char* name;
  const wchar_t* value;
  std::optional<int64_t> wait;  // seconds after kNow; none: no wait
};

class RetryAfterTimeTest : public ::testing::TestWithParam<RetryRow> {};

TEST_P(RetryAfterTimeTest, Row) {
  const RetryRow& row = GetParam();
  const std::optional<int64_t> time = RetryAfterTime(std::wstring_view(row.value), kNow);
  if (!row.wait) {
    // The streamed text is evaluated only when the expectation fails, that is when time holds a
    // value, so reading *time is valid there.
    EXPECT_FALSE(time) << *time - kNow;
    return;
  }
  ASSERT_TRUE(time);
  EXPECT_EQ(*time - kNow, *row.wait);
}

// Three rules cover the rows. A wait of zero or a date not after kNow gives no time. A longer wait
// is cut to one day, so 86401 seconds and 01 Mar 12:34:57, also 86401 seconds ahead, both give
// kDay. Text that cannot be read waits the full day instead of none, which keeps a garbled header
// from causing an early retry.
INSTANTIATE_TEST_SUITE_P(
    Table, RetryAfterTimeTest,
    ::testing::Values(
        RetryRow{"delta", L"120", 120},
        RetryRow{"delta_one", L"1", 1},
        RetryRow{"delta_zero_is_no_wait", L"0", std::nullopt},
        RetryRow{"delta_with_blanks", L" \t90 ", 90},
        RetryRow{"delta_leading_zeros", L"0042", 42},
        RetryRow{"delta_a_day", L"86400", kDay},
        RetryRow{"delta_past_a_day", L"86401", kDay},
        RetryRow{"delta_largest_32_bit", L"4294967295", kDay},
        RetryRow{"delta_past_32_bits", L"99999999999999999999999999", kDay},
        RetryRow{"negative_delta_is_malformed", L"-5", kDay},
        RetryRow{"signed_delta_is_malformed", L"+5", kDay},
        RetryRow{"fraction_is_malformed", L"1.5", kDay},
        RetryRow{"empty_is_malformed", L"", kDay},
        RetryRow{"blank_is_malformed", L"   ", kDay},
        RetryRow{"words_are_malformed", L"soon", kDay},
        RetryRow{"digits_then_words", L"10 minutes", kDay},
        RetryRow{"imf_date_ahead", L"Thu, 29 Feb 2024 12:44:56 GMT", 600},
        RetryRow{"imf_date_now_is_no_wait", L"Thu, 29 Feb 2024 12:34:56 GMT", std::nullopt},
        RetryRow{"imf_date_past_is_no_wait", L"Thu, 29 Feb 2024 11:34:56 GMT", std::nullopt},
        RetryRow{"imf_date_long_past", L"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        RetryRow{"imf_date_past_a_day", L"Fri, 01 Mar 2024 12:34:57 GMT", kDay},
        RetryRow{"imf_date_far_ahead", L"Fri, 31 Dec 9999 23:59:59 GMT", kDay},
        RetryRow{"imf_date_any_case", L"thu, 29 FEB 2024 12:44:56 gmt", 600},
        RetryRow{"rfc850_date", L"Thursday, 29-Feb-24 12:35:56 GMT", 60},
        RetryRow{"rfc850_date_past_century", L"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        RetryRow{"asctime_date", L"Thu Feb 29 12:36:56 2024", 120},
        RetryRow{"asctime_one_digit_day", L"Fri Mar  1 12:34:56 2024", kDay},
        RetryRow{"asctime_date_past", L"Sun Nov  6 08:49:37 1994", std::nullopt},
        RetryRow{"date_without_zone", L"Thu, 29 Feb 2024 12:44:56", kDay},
        RetryRow{"date_in_another_zone", L"Thu, 29 Feb 2024 12:44:56 +0100", kDay},
        RetryRow{"no_such_day", L"Fri, 30 Feb 2024 12:44:56 GMT", kDay},
        RetryRow{"hour_25", L"Thu, 29 Feb 2024 25:00:00 GMT", kDay},
        RetryRow{"second_60", L"Thu, 29 Feb 2024 12:44:60 GMT", kDay},
        RetryRow{"one_digit_day_in_imf", L"Thu, 9 Feb 2024 12:44:56 GMT", kDay},
        RetryRow{"no_such_month", L"Thu, 29 Fbr 2024 12:44:56 GMT", kDay},
        RetryRow{"trailing_text", L"Thu, 29 Feb 2024 12:44:56 GMT and more", kDay},
        RetryRow{"iso_date", L"2024-02-29T12:44:56Z", kDay},
        RetryRow{"non_ascii", L"\u0661\u0662\u0660", kDay}),
    [](const ::testing::TestParamInfo<RetryRow>& info) { return std::string(info.param.name); });

// The header is the same for each status in the loops, so the status alone decides whether it is
// heeded.
TEST(EarliestNextAttempt, OnlyABusyOrTooManyAnswerWithTheHeaderAsksForTime) {
  UploadOutcome outcome;
  outcome.retry_after = std::wstring(L"30");
  for (int status : {429, 503}) {
    outcome.status = status;
    EXPECT_EQ(EarliestNextAttempt(outcome, kNow), kNow + 30) << status;
  }
  for (int status : {0, 200, 413, 500, 502}) {
    outcome.status = status;
    EXPECT_FALSE(EarliestNextAttempt(outcome, kNow)) << status;
  }
  outcome.status = 503;
  // With the header gone even a 503 asks for no time, and the ordinary back-off is left to decide.
  outcome.retry_after.reset();
  EXPECT_FALSE(EarliestNextAttempt(outcome, kNow));
}

TEST(ParseHttpDate, TwoDigitYearsFallWithinFiftyYearsAhead) {
  int64_t seconds = 0;
  // From 2024, "74" is 2074 (50 years on) and "75" is 1975.
  ASSERT_TRUE(ParseHttpDate(L"Monday, 01-Jan-74 00:00:00 GMT", kNow, &seconds));
  // 1970 to 2074 is 104 years with 26 leap days: 37986 days of 86400 seconds.
  EXPECT_EQ(seconds, 3281990400);
  ASSERT_TRUE(ParseHttpDate(L"Wednesday, 01-Jan-75 00:00:00 GMT", kNow, &seconds));
  // Five years with one leap day, 1972: 1826 days of 86400 seconds.
  EXPECT_EQ(seconds, 157766400);
}

}  // namespace
}  // namespace reporter

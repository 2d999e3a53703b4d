/*
 * Checks the rules that decide when a failed upload may be tried again and when it is given up.
 * BackoffSeconds turns an attempt count into a wait, and IsAttemptDue sets that wait and the
 * server's own not_before against the marker's last attempt. IsRefusedForGood and
 * EarliestNextAttempt read the answer to an upload, and WaitUntil caps a wait at a day. Most rules
 * are tables of rows whose times are offsets from a fixed kNow.
 */
#include "delivery/retry_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "store/pending_marker.h"

namespace reporter {
namespace {

// 2024-02-29T12:34:56Z
constexpr int64_t kLeapDay = 1709210096;
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kNow = kLeapDay;

// --- the back-off -------------------------------------------------------------------

struct BackoffRow {
  const char* name;
  uint32_t attempts;
  uint32_t seconds;
};

class BackoffSecondsTest : public ::testing::TestWithParam<BackoffRow> {};

TEST_P(BackoffSecondsTest, Row) {
  EXPECT_EQ(BackoffSeconds(GetParam().attempts), GetParam().seconds);
}

// The wait is 900 seconds doubled for each attempt after the first: 7 attempts give 900 * 64 =
// 57600, and 8 would give 115200, so the cap of 86400 applies. The last two rows use counts at
// which plain 32-bit doubling would overflow, and they must still give the cap.
INSTANTIATE_TEST_SUITE_P(
    Table, BackoffSecondsTest,
    ::testing::Values(BackoffRow{"zero_as_one", 0, 900}, BackoffRow{"one", 1, 900},
                      BackoffRow{"two", 2, 1800}, BackoffRow{"three", 3, 3600},
                      BackoffRow{"four", 4, 7200}, BackoffRow{"five", 5, 14400},
                      BackoffRow{"six", 6, 28800}, BackoffRow{"seven", 7, 57600},
                      BackoffRow{"eight_is_capped", 8, 86400},
                      BackoffRow{"thirty_three", 33, 86400},
                      BackoffRow{"largest", 4294967295u, 86400}),
    [](const ::testing::TestParamInfo<BackoffRow>& info) { return std::string(info.param.name); });

struct FirstStepRow {
  const char* name;
  uint32_t first_step;
  uint32_t attempts;
  uint32_t seconds;
};

class BackoffFirstStepTest : public ::testing::TestWithParam<FirstStepRow> {};

TEST_P(BackoffFirstStepTest, Row) {
  EXPECT_EQ(BackoffSeconds(GetParam().attempts, GetParam().first_step), GetParam().seconds);
}

// Three attempts from a first step of 60 give 60 * 4 = 240. A first step of 0 stays 0 at any
// count, and one above a day is cut to a day even on the first attempt.
INSTANTIATE_TEST_SUITE_P(
    Table, BackoffFirstStepTest,
    ::testing::Values(FirstStepRow{"zero_is_no_back_off", 0, 1, 0},
                      FirstStepRow{"zero_stays_zero", 0, 4294967295u, 0},
                      FirstStepRow{"one_minute", 60, 1, 60},
                      FirstStepRow{"one_minute_doubled", 60, 3, 240},
                      FirstStepRow{"one_minute_capped", 60, 30, 86400},
                      FirstStepRow{"a_day_at_once", 86400, 1, 86400},
                      FirstStepRow{"a_day_stays_a_day", 86400, 5, 86400},
                      FirstStepRow{"largest_step_and_count", 4294967295u, 4294967295u, 86400}),
    [](const ::testing::TestParamInfo<FirstStepRow>& info) { return std::string(info.param.name); });

struct WaitRow {
  const char* name;
  uint32_t first_step;
  int64_t last;        // relative to kNow
  std::optional<int64_t> not_before;  // relative to kNow
  bool due;
};

class DueWithWaitTest : public ::testing::TestWithParam<WaitRow> {};

TEST_P(DueWithWaitTest, Row) {
  const WaitRow& row = GetParam();
  // The marker stands for one failed attempt, so its back-off is a single first_step, not yet
  // doubled.
  PendingMarker marker = FirstAttemptMarker(kLeapDay + row.last);
  if (row.not_before) marker.not_before = kLeapDay + *row.not_before;
  EXPECT_EQ(IsAttemptDue(marker, kLeapDay, row.first_step), row.due);
}

// An attempt is due only when the back-off and the server's time have both passed. The server's
// time counts for at most a day after the last attempt: with last at -86400 a not_before six days
// ahead is cut to kNow and is due, while -86399 cuts it to kNow + 1 and is not.
INSTANTIATE_TEST_SUITE_P(
    Table, DueWithWaitTest,
    ::testing::Values(
        WaitRow{"no_back_off_due_at_once", 0, 0, std::nullopt, true},
        WaitRow{"no_back_off_still_waits_for_the_server", 0, 0, 1, false},
        WaitRow{"the_server_time_has_come", 0, -10, 0, true},
        WaitRow{"server_time_past_but_back_off_runs", 900, -60, -30, false},
        WaitRow{"back_off_past_but_server_time_not", 900, -1000, 5, false},
        WaitRow{"both_past", 900, -1000, -1, true},
        WaitRow{"a_wait_past_a_day_after_last_counts_as_a_day", 0, -86400, 86400 * 6, true},
        WaitRow{"just_under_a_day_after_last", 0, -86399, 86400 * 6, false},
        WaitRow{"a_wait_before_last_is_no_wait", 900, -900, -5000, true}),
    [](const ::testing::TestParamInfo<WaitRow>& info) { return std::string(info.param.name); });

struct DueRow {
  const char* name;
  uint32_t attempts;
  bool last_known;
  int64_t last;  // relative to kNow
  bool due;
};

class IsAttemptDueTest : public ::testing::TestWithParam<DueRow> {};

TEST_P(IsAttemptDueTest, Row) {
  const DueRow& row = GetParam();
  PendingMarker marker;
  marker.attempts = row.attempts;
  marker.last_known = row.last_known;
  // Without a known time the row's last is ignored and the field stays 0; last_known alone must
  // make the marker due.
  marker.last = row.last_known ? kNow + row.last : 0;
  EXPECT_EQ(IsAttemptDue(marker, kNow), row.due);
}

// The limits are inclusive: exactly 900 seconds after the first attempt is due, 899 is not. A last
// attempt that is unknown, in the future or before 1970 is due at once, so a wrong clock cannot
// hold a report back for long.
INSTANTIATE_TEST_SUITE_P(
    Table, IsAttemptDueTest,
    ::testing::Values(DueRow{"just_failed", 1, true, 0, false},
                      DueRow{"one_second_early", 1, true, -15 * kMinute + 1, false},
                      DueRow{"fifteen_minutes_after_the_first", 1, true, -15 * kMinute, true},
                      DueRow{"twenty_nine_minutes_after_the_second", 2, true, -29 * kMinute, false},
                      DueRow{"thirty_minutes_after_the_second", 2, true, -30 * kMinute, true},
                      DueRow{"a_day_holds_any_count_at_most", 4294967295u, true, -24 * kHour, true},
                      DueRow{"less_than_a_day_holds_a_large_count", 100, true, -24 * kHour + 1,
                             false},
                      DueRow{"unknown_last", 3, false, 0, true},
                      DueRow{"last_in_the_future", 1, true, 1, true},
                      DueRow{"last_before_1970", 1, true, -kNow - 1, true}),
    [](const ::testing::TestParamInfo<DueRow>& info) { return std::string(info.param.name); });

// The count is already the largest 32-bit value when another failure is added. What is written
// must still parse, since a marker that came back without its last time would be due at once.
TEST(IsAttemptDue, AMarkerAtItsLargestCountReadsBackAsWaiting) {
  const PendingMarker torn = ParsePendingMarker("attempts=4294967295\nfirst=??");
  const PendingMarker read =
      ParsePendingMarker(FormatPendingMarker(AfterFailedAttempt(torn, kNow, kNow - kHour)));
  EXPECT_FALSE(IsAttemptDue(read, kNow));
}

// --- what each answer does ------------------------------------------------------------

struct AnswerRow {
  const char* name;
  int status;
  const wchar_t* retry_after;  // null: no header
  bool refused_for_good;
  std::optional<int64_t> next;  // relative to kNow
};

class AnswerRuleTest : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(AnswerRuleTest, Row) {
  const AnswerRow& row = GetParam();
  UploadOutcome outcome;
  outcome.status = row.status;
  if (row.retry_after) outcome.retry_after = std::wstring(row.retry_after);
  EXPECT_EQ(IsRefusedForGood(outcome), row.refused_for_good);
  const std::optional<int64_t> next = EarliestNextAttempt(outcome, kNow);
  // Stops the test when only one side has a value, so *row.next below is read only if it is set.
  ASSERT_EQ(next.has_value(), row.next.has_value());
  if (next) EXPECT_EQ(*next, kNow + *row.next);
}

// Only 413 is final, and it yields no time even with a header. For 429 and 503 the header counts,
// cut to a day when it is longer or unreadable; a 500 ignores it.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerRuleTest,
    ::testing::Values(AnswerRow{"too_large_is_refused_for_good", 413, nullptr, true, std::nullopt},
                      AnswerRow{"too_large_ignores_a_retry_after", 413, L"60", true, std::nullopt},
                      AnswerRow{"too_many_waits_as_asked", 429, L"60", false, 60},
                      AnswerRow{"unavailable_waits_as_asked", 503, L"120", false, 120},
                      AnswerRow{"unavailable_without_header", 503, nullptr, false, std::nullopt},
                      AnswerRow{"a_wait_is_capped_at_a_day", 503, L"999999", false, 86400},
                      AnswerRow{"garbage_waits_a_day", 429, L"soon", false, 86400},
                      AnswerRow{"server_error_ignores_a_retry_after", 500, L"60", false,
                                std::nullopt},
                      AnswerRow{"no_answer", 0, nullptr, false, std::nullopt},
                      AnswerRow{"redirect_is_no_refusal", 302, nullptr, false, std::nullopt}),
    [](const ::testing::TestParamInfo<AnswerRow>& info) { return std::string(info.param.name); });

TEST(WaitUntil, NeverPastADayAfterItsStart) {
  EXPECT_EQ(WaitUntil(kNow, kNow + 10), kNow + 10);
  EXPECT_EQ(WaitUntil(kNow, kNow + kLongestWaitSeconds), kNow + kLongestWaitSeconds);
  EXPECT_EQ(WaitUntil(kNow, kNow + kLongestWaitSeconds + 1), kNow + kLongestWaitSeconds);
  // The wanted time is already the largest int64_t, so adding anything to it on the way to the cap
  // would overflow.
  EXPECT_EQ(WaitUntil(kNow, INT64_MAX), kNow + kLongestWaitSeconds);
}

}  // namespace
}  // namespace reporter

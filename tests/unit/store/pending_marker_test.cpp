#include "store/pending_marker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace reporter {
namespace {

// 2024-02-29T12:34:56Z
constexpr int64_t kLeapDay = 1709210096;
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;

// --- the marker's text ------------------------------------------------------------

TEST(FormatPendingMarker, ThreeLinesThatReadBack) {
  const PendingMarker first = FirstAttemptMarker(kLeapDay);
  const std::string text = FormatPendingMarker(first);
  EXPECT_EQ(text, "attempts=1\nfirst=2024-02-29T12:34:56Z\nlast=2024-02-29T12:34:56Z\n");
  const PendingMarker read = ParsePendingMarker(text);
  EXPECT_EQ(read.attempts, 1u);
  EXPECT_TRUE(read.first_known && read.last_known);
  EXPECT_EQ(read.first, kLeapDay);
  EXPECT_EQ(read.last, kLeapDay);
}

struct MarkerRow {
  const char* name;
  std::string text;
  uint32_t attempts;
  bool first_known;
  int64_t first;
  bool last_known;
  int64_t last;
};

class ParsePendingMarkerTest : public ::testing::TestWithParam<MarkerRow> {};

TEST_P(ParsePendingMarkerTest, Row) {
  const MarkerRow& row = GetParam();
  const PendingMarker marker = ParsePendingMarker(row.text);
  EXPECT_EQ(marker.attempts, row.attempts);
  EXPECT_EQ(marker.first_known, row.first_known);
  if (row.first_known) {
    EXPECT_EQ(marker.first, row.first);
  }
  EXPECT_EQ(marker.last_known, row.last_known);
  if (row.last_known) {
    EXPECT_EQ(marker.last, row.last);
  }
}

const std::string kT = "2024-02-29T12:34:56Z";

INSTANTIATE_TEST_SUITE_P(
    Table, ParsePendingMarkerTest,
    ::testing::Values(
        MarkerRow{"whole", "attempts=3\nfirst=" + kT + "\nlast=" + kT + "\n", 3, true, kLeapDay,
                  true, kLeapDay},
        MarkerRow{"windows_line_ends", "attempts=3\r\nfirst=" + kT + "\r\nlast=" + kT + "\r\n", 3,
                  true, kLeapDay, true, kLeapDay},
        MarkerRow{"byte_order_mark",
                  "\xEF\xBB\xBF"
                  "attempts=2\nlast=" +
                      kT,
                  2, false, 0, true, kLeapDay},
        MarkerRow{"any_order_no_final_line_end", "last=" + kT + "\nattempts=4\nfirst=" + kT, 4,
                  true, kLeapDay, true, kLeapDay},
        MarkerRow{"empty", "", 1, false, 0, false, 0},
        MarkerRow{"cut_in_the_last_time", "attempts=2\nfirst=" + kT + "\nlast=2024-02-2", 2, true,
                  kLeapDay, false, 0},
        MarkerRow{"cut_in_the_count", "attem", 1, false, 0, false, 0},
        MarkerRow{"garbage", std::string("\x00\xff\x01 ===\n\n=\nattempts\n", 21), 1, false, 0,
                  false, 0},
        MarkerRow{"zeros", std::string(64, '\0'), 1, false, 0, false, 0},
        MarkerRow{"attempts_0", "attempts=0\n", 1, false, 0, false, 0},
        MarkerRow{"attempts_2_to_the_32", "attempts=4294967296\n", 1, false, 0, false, 0},
        MarkerRow{"attempts_largest", "attempts=4294967295\n", 4294967295u, false, 0, false, 0},
        MarkerRow{"attempts_huge", "attempts=99999999999999999999999\n", 1, false, 0, false, 0},
        MarkerRow{"attempts_negative", "attempts=-3\n", 1, false, 0, false, 0},
        MarkerRow{"attempts_signed", "attempts=+3\n", 1, false, 0, false, 0},
        MarkerRow{"attempts_with_blank", "attempts= 3\n", 1, false, 0, false, 0},
        MarkerRow{"attempts_hex", "attempts=0x10\n", 1, false, 0, false, 0},
        MarkerRow{"leading_zeros", "attempts=007\n", 7, false, 0, false, 0},
        // A write torn over an older, longer text leaves that text's tail
        // behind: the first line of each name counts.
        MarkerRow{"old_tail_after_a_torn_rewrite",
                  "attempts=5\nfirst=" + kT + "\nlast=" + kT +
                      "\nlast=1999-01-01T00:00:00Z\n"
                      "attempts=9\n",
                  5, true, kLeapDay, true, kLeapDay},
        MarkerRow{"first_line_of_a_name_counts_even_when_bad", "last=bad\nlast=" + kT + "\n", 1,
                  false, 0, false, 0},
        MarkerRow{"names_are_exact", "Attempts=3\n attempts=4\nattempts =5\n", 1, false, 0, false,
                  0},
        MarkerRow{"year_2999", "last=2999-01-01T00:00:00Z\n", 1, false, 0, true, 32472144000},
        MarkerRow{"before_1970", "last=1900-01-01T00:00:00Z\n", 1, false, 0, true, -2208988800}),
    [](const ::testing::TestParamInfo<MarkerRow>& info) { return std::string(info.param.name); });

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

struct DueRow {
  const char* name;
  uint32_t attempts;
  bool last_known;
  int64_t last;  // relative to kNow
  bool due;
};

constexpr int64_t kNow = kLeapDay;

class IsAttemptDueTest : public ::testing::TestWithParam<DueRow> {};

TEST_P(IsAttemptDueTest, Row) {
  const DueRow& row = GetParam();
  PendingMarker marker;
  marker.attempts = row.attempts;
  marker.last_known = row.last_known;
  marker.last = row.last_known ? kNow + row.last : 0;
  EXPECT_EQ(IsAttemptDue(marker, kNow), row.due);
}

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

TEST(AfterFailedAttempt, CountsTheAttemptAndKeepsTheFirstTime) {
  PendingMarker marker = FirstAttemptMarker(kNow - kHour);
  const PendingMarker next = AfterFailedAttempt(marker, kNow, 7);
  EXPECT_EQ(next.attempts, 2u);
  EXPECT_EQ(next.first, kNow - kHour);
  EXPECT_EQ(next.last, kNow);
  EXPECT_TRUE(next.first_known && next.last_known);
}

TEST(AfterFailedAttempt, AnUnreadableMarkerBecomesASaneOne) {
  const PendingMarker torn = ParsePendingMarker("attempts=4294967295\nfirst=??");
  const PendingMarker next = AfterFailedAttempt(torn, kNow, kNow - kHour);
  EXPECT_EQ(next.attempts, 4294967295u);  // stops at its largest value
  EXPECT_EQ(next.first, kNow - kHour);
  const PendingMarker read = ParsePendingMarker(FormatPendingMarker(next));
  EXPECT_EQ(read.attempts, 4294967295u);
  EXPECT_EQ(read.first, kNow - kHour);
  EXPECT_EQ(read.last, kNow);
  EXPECT_FALSE(IsAttemptDue(read, kNow));
}

}  // namespace
}  // namespace reporter

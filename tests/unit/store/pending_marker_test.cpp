/*
 * Pins down the text form of a pending marker and how it changes from one failed attempt to the
 * next. FirstAttemptMarker or AfterFailedAttempt produces a marker, FormatPendingMarker turns it
 * into "name=value" lines, and ParsePendingMarker reads them back. Two tables feed the parser
 * damaged, reordered and extreme texts, because a marker may be cut short or torn on disk and must
 * still yield a usable count. The last tests follow a marker through a failed attempt, including
 * one whose times were unreadable.
 */
#include "store/pending_marker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace reporter {
namespace {

// 2024-02-29T12:34:56Z
constexpr int64_t kLeapDay = 1709210096;
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;

// --- the marker's text ------------------------------------------------------------

TEST(FormatPendingMarker, ThreeLinesThatReadBack) {
  // A first attempt is also the latest one, so both times come out equal.
  const PendingMarker first = FirstAttemptMarker(kLeapDay);
  const std::string text = FormatPendingMarker(first);
  EXPECT_EQ(text, "attempts=1\nfirst=2024-02-29T12:34:56Z\nlast=2024-02-29T12:34:56Z\n");
  const PendingMarker read = ParsePendingMarker(text);
  EXPECT_EQ(read.attempts, 1u);
  EXPECT_TRUE(read.first_known && read.last_known);
  EXPECT_EQ(read.first, kLeapDay);
  EXPECT_EQ(read.last, kLeapDay);
}

TEST(FormatPendingMarker, AWaitAskedForIsAFourthLineThatReadsBack) {
  // The second argument is the moment before which no retry is wanted, as an absolute time and not
  // a delay: 12:34:56 plus 90 seconds is written as 12:36:26.
  const PendingMarker first = FirstAttemptMarker(kLeapDay, kLeapDay + 90);
  const std::string text = FormatPendingMarker(first);
  EXPECT_EQ(text,
            "attempts=1\nfirst=2024-02-29T12:34:56Z\nlast=2024-02-29T12:34:56Z\n"
            "not_before=2024-02-29T12:36:26Z\n");
  EXPECT_EQ(ParsePendingMarker(text).not_before, std::optional<int64_t>(kLeapDay + 90));
  // A later attempt without a wait asked for drops the line again.
  const PendingMarker next = AfterFailedAttempt(ParsePendingMarker(text), kLeapDay + 100, 0);
  EXPECT_FALSE(next.not_before);
  EXPECT_EQ(FormatPendingMarker(next).find("not_before"), std::string::npos);
  // One with a new wait replaces the old.
  EXPECT_EQ(AfterFailedAttempt(first, kLeapDay + 100, 0, kLeapDay + 500).not_before,
            std::optional<int64_t>(kLeapDay + 500));
}

struct NotBeforeRow {
  const char* name;
  std::string text;
  std::optional<int64_t> not_before;
};

class NotBeforeFieldTest : public ::testing::TestWithParam<NotBeforeRow> {};

TEST_P(NotBeforeFieldTest, Row) {
  const NotBeforeRow& row = GetParam();
  // A missing, empty or unreadable not_before must come back as no value at all, so that it cannot
  // be mistaken for a real time.
  const PendingMarker marker = ParsePendingMarker(row.text);
  EXPECT_EQ(marker.not_before, row.not_before);
  // The other fields read as they would without the line.
  EXPECT_EQ(marker.attempts, 2u);
  EXPECT_TRUE(marker.last_known);
}

// Part of each row's text in the table below. Its attempts=2 is what Row checks, and it differs
// from 1, the count the parser falls back to, so a text that failed to parse as a whole would be
// noticed.
const std::string kBase = "attempts=2\nfirst=2024-02-29T12:34:56Z\nlast=2024-02-29T12:34:56Z\n";

// From 12:34:56 to 13:00:00 is 25 minutes and 4 seconds, hence the expected offset. In
// first_line_counts the 2030 line is ignored because an earlier not_before line was already met.
INSTANTIATE_TEST_SUITE_P(
    Table, NotBeforeFieldTest,
    ::testing::Values(
        NotBeforeRow{"absent_as_today", kBase, std::nullopt},
        NotBeforeRow{"after_the_rest", kBase + "not_before=2024-02-29T13:00:00Z\n",
                     kLeapDay + 25 * kMinute + 4},
        NotBeforeRow{"before_the_rest", "not_before=2024-02-29T13:00:00Z\n" + kBase,
                     kLeapDay + 25 * kMinute + 4},
        NotBeforeRow{"first_line_counts",
                     kBase + "not_before=2024-02-29T13:00:00Z\nnot_before=2030-01-01T00:00:00Z\n",
                     kLeapDay + 25 * kMinute + 4},
        NotBeforeRow{"garbage_is_none", kBase + "not_before=soon\n", std::nullopt},
        NotBeforeRow{"cut_short_is_none", kBase + "not_before=2024-02-2", std::nullopt},
        NotBeforeRow{"unknown_lines_beside_it", kBase + "colour=blue\nnot_before=\n",
                     std::nullopt}),
    [](const ::testing::TestParamInfo<NotBeforeRow>& info) { return std::string(info.param.name); });

struct MarkerRow {
  const char* name;
  std::string text;
  uint32_t attempts;
  // A flag is needed because no number can mean "unknown": times before 1970 are valid and
  // negative, 1900-01-01 being -2208988800.
  bool first_known;
  int64_t first;
  bool last_known;
  int64_t last;
};

class ParsePendingMarkerTest : public ::testing::TestWithParam<MarkerRow> {};

TEST_P(ParsePendingMarkerTest, Row) {
  const MarkerRow& row = GetParam();
  const PendingMarker marker = ParsePendingMarker(row.text);
  // An unusable count reads as 1, never 0. Only plain decimal digits from 1 to 4294967295 are
  // taken: "007" gives 7, while "+3", " 3", "0x10" and 4294967296, one past what 32 bits hold, all
  // give 1.
  EXPECT_EQ(marker.attempts, row.attempts);
  EXPECT_EQ(marker.first_known, row.first_known);
  // Rows with an unknown time carry a 0 that is not compared, so the tests leave open what the
  // field holds in that case.
  if (row.first_known) {
    EXPECT_EQ(marker.first, row.first);
  }
  EXPECT_EQ(marker.last_known, row.last_known);
  if (row.last_known) {
    EXPECT_EQ(marker.last, row.last);
  }
}

const std::string kT = "2024-02-29T12:34:56Z";

// The byte order mark stands in its own literal because "\xBF" followed directly by the "a" of
// "attempts" would be read as one longer hex escape. Texts with zero bytes are built with an
// explicit length, since a plain C string would end at the first of them. Each name is decided by
// its first line, so a bad "last" is not rescued by a good one further down.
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

constexpr int64_t kNow = kLeapDay;

TEST(AfterFailedAttempt, CountsTheAttemptAndKeepsTheFirstTime) {
  PendingMarker marker = FirstAttemptMarker(kNow - kHour);
  // The 7 must not show up in the result: the stand-by first time counts only when the marker has
  // none of its own.
  const PendingMarker next = AfterFailedAttempt(marker, kNow, 7);
  EXPECT_EQ(next.attempts, 2u);
  EXPECT_EQ(next.first, kNow - kHour);
  EXPECT_EQ(next.last, kNow);
  EXPECT_TRUE(next.first_known && next.last_known);
}

TEST(AfterFailedAttempt, AnUnreadableMarkerBecomesASaneOne) {
  // Combines the largest count with an unreadable first time and no last time at all.
  const PendingMarker torn = ParsePendingMarker("attempts=4294967295\nfirst=??");
  const PendingMarker next = AfterFailedAttempt(torn, kNow, kNow - kHour);
  // Plain 32-bit addition would wrap to 0, which the parser would then read as 1, and the attempts
  // would start over.
  EXPECT_EQ(next.attempts, 4294967295u);  // stops at its largest value
  // With no readable first time, the caller's stand-by value takes its place.
  EXPECT_EQ(next.first, kNow - kHour);
  // The repaired marker goes through its text once more, to show that the next run reads a whole
  // marker and does not meet the damage again.
  const PendingMarker read = ParsePendingMarker(FormatPendingMarker(next));
  EXPECT_EQ(read.attempts, 4294967295u);
  EXPECT_EQ(read.first, kNow - kHour);
  EXPECT_EQ(read.last, kNow);
}

}  // namespace
}  // namespace reporter

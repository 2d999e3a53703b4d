/*
 * Runs RunDeliveryPass over a throwaway "Dumps" with a clock and an upload callback from the
 * fixture, and checks which reports are sent, in which order, and what stays on disk. A report
 * waits for its turn while a ".pending" marker lies beside its archive, holding the attempts, the
 * first and last time and sometimes a wait. Success removes the folder and the marker, a failure
 * rewrites the marker, and a final one leaves ".abandoned" in its place. Tests queue answers in
 * replies_ before a pass and move now_ between passes.
 */
#include "delivery/delivery_pass.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "store/pending_marker.h"
#include "dumps_fixture.h"
#include "iat_hook.h"
#include "temp_dir.h"
#include "test_process.h"

namespace reporter {
namespace {

using test::DumpsFixture;
using test::Exists;
using test::kDay;
using test::kDayAgo;
using test::kFixtureNow;
using test::kWeekAgo;
using test::MarkerText;
using test::kNow;
using test::ReadTestFile;

const char kMonthAgo[] = "2024-01-29T12:34:56Z";

class DeliveryTest : public ::testing::Test {
 protected:
  // A pass over the fixture's "Dumps", or over `dumps_dir` when given.
  DeliveryOutcome Run(uint32_t attempts = 6, uint32_t per_run = 5,
                      const std::wstring& dumps_dir = std::wstring(),
                      uint32_t first_backoff = kDefaultFirstBackoffSeconds) {
    DeliveryPass pass;
    pass.dumps_dir = dumps_dir.empty() ? dumps_.path() : dumps_dir;
    pass.pending_attempts = attempts;
    pass.per_run = per_run;
    pass.first_backoff_seconds = first_backoff;
    pass.clock = [this] { return now_; };
    pass.upload = [this](const std::wstring& archive) {
      uploaded_.push_back(archive);
      // What the endpoint got: the archive as it is on disk.
      received_.push_back(ReadTestFile(archive));
      // The archive has just been added, so the count less one is this upload's index in replies_.
      // The count runs on over several passes until a test clears uploaded_.
      const size_t n = uploaded_.size() - 1;
      return n < replies_.size() ? replies_[n] : Reply(200);
    };
    return RunDeliveryPass(pass);
  }

  // Only a 200 counts as sent. A null `retry_after` leaves the field unset, which stands for an
  // answer without the header.
  static UploadOutcome Reply(int status, const wchar_t* retry_after = nullptr) {
    UploadOutcome reply;
    reply.sent = status == 200;
    reply.status = status;
    if (retry_after) reply.retry_after = std::wstring(retry_after);
    return reply;
  }

  std::wstring Archive(unsigned n) const { return dumps_.Entry(Name(n) + L".zip"); }
  static std::wstring Name(unsigned n) { return DumpsFixture::ReportName(n); }

  // A report whose upload failed once, `last` long ago.
  void AddPending(unsigned n, const char* first, const char* last, uint32_t attempts = 1) {
    dumps_.AddReport(Name(n), kFixtureNow - kDay, "archive " + std::to_string(n));
    dumps_.Mark(Name(n), MarkerText(attempts, first, last));
  }

  DumpsFixture dumps_;
  int64_t now_ = kFixtureNow;
  std::vector<UploadOutcome> replies_;  // per upload; past its end every upload succeeds
  std::vector<std::wstring> uploaded_;
  std::vector<std::string> received_;
};

TEST_F(DeliveryTest, DueReportsGoOldestFirstAttemptFirst) {
  AddPending(1, kDayAgo, kDayAgo);
  AddPending(2, kMonthAgo, kDayAgo);
  AddPending(3, kWeekAgo, kDayAgo);
  // The three reports failed last at the same time and differ in their first attempt: a day, a
  // month and a week ago. The order 2, 3, 1 therefore comes from `first`, not from the name or
  // from `last`.
  const DeliveryOutcome outcome = Run();
  EXPECT_EQ(outcome.sent, 3u);
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(uploaded_, (std::vector<std::wstring>{Archive(2), Archive(3), Archive(1)}));
  EXPECT_EQ(received_, (std::vector<std::string>{"archive 2", "archive 3", "archive 1"}));
  // Sent: the folder and the marker go, the archive stays.
  std::vector<std::wstring> left;
  for (unsigned n : {1u, 2u, 3u}) left.push_back(Name(n) + L".zip");
  EXPECT_EQ(dumps_.Entries(), left);
}

TEST_F(DeliveryTest, AnUnreadableFirstTimeOrdersByTheArchive) {
  AddPending(1, kWeekAgo, kDayAgo);
  AddPending(2, "not a time", kDayAgo);
  // The archive's time stands in for the unreadable one, so 30 days put report 2 ahead of report
  // 1, first tried a week ago. With the one day AddPending gives it, it would come second.
  DumpsFixture::SetAge(Archive(2), kFixtureNow - 30 * kDay);
  Run();
  EXPECT_EQ(uploaded_, (std::vector<std::wstring>{Archive(2), Archive(1)}));
}

TEST_F(DeliveryTest, NothingIsSentWhileTheBackoffRuns) {
  AddPending(1, kNow, kNow);
  AddPending(2, kDayAgo, "2024-02-29T10:34:56Z", 5);  // two hours of four
  const std::string before = dumps_.Marker(Name(2));
  // Report 1 failed this very second. Report 2 failed for the fifth time at 10:34:56 and it is
  // 12:34:56 now, so half of its wait is still to run.
  const DeliveryOutcome outcome = Run();
  EXPECT_EQ(outcome.sent + outcome.failed, 0u);
  EXPECT_TRUE(uploaded_.empty());
  EXPECT_EQ(dumps_.Marker(Name(2)), before);
  EXPECT_TRUE(Exists(dumps_.Entry(Name(1))));
}

TEST_F(DeliveryTest, AFailureCountsTheAttemptAndEndsThePass) {
  AddPending(1, kMonthAgo, kDayAgo);
  AddPending(2, kWeekAgo, kDayAgo);
  replies_ = {Reply(500)};
  const DeliveryOutcome outcome = Run();
  EXPECT_EQ(outcome.failed, 1u);
  EXPECT_EQ(outcome.sent, 0u);
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{Archive(1)});
  // The count goes from 1 to 2 and `last` moves to now, while `first` stays and with it the
  // report's place in the order.
  EXPECT_EQ(dumps_.Marker(Name(1)), MarkerText(2, kMonthAgo, kNow));
  EXPECT_EQ(dumps_.Marker(Name(2)), MarkerText(1, kWeekAgo, kDayAgo));
  EXPECT_TRUE(Exists(dumps_.Entry(Name(1))));
  EXPECT_TRUE(Exists(Archive(1)));
  // Right after it, the back-off holds the report back.
  replies_.clear();
  uploaded_.clear();
  Run();
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{Archive(2)});
}

// --- what the endpoint answers ------------------------------------------------

TEST_F(DeliveryTest, AWaitTheServerAskedForIsKeptAndHoldsTheReportBack) {
  AddPending(1, kMonthAgo, kDayAgo);
  AddPending(2, kWeekAgo, kDayAgo);
  replies_ = {Reply(503, L"3600")};
  const DeliveryOutcome outcome = Run();
  EXPECT_EQ(outcome.failed, 1u);
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{Archive(1)});
  EXPECT_EQ(dumps_.Marker(Name(1)),
            MarkerText(2, kMonthAgo, kNow) + "not_before=2024-02-29T13:34:56Z\n");
  // Past the back-off of 30 minutes, within the hour asked for: not sent.
  replies_.clear();
  uploaded_.clear();
  now_ = kFixtureNow + 59 * 60;
  // The short first back-off of 60 seconds leaves `not_before` as the only thing that holds report
  // 1 back. Report 2 was not reached by the first pass and goes now.
  Run(6, 5, std::wstring(), 60);
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{Archive(2)});
  // Once the hour is over it goes, once.
  uploaded_.clear();
  // This is the very second named in `not_before`, so the report is due at that time and not only
  // after it.
  now_ = kFixtureNow + 3600;
  EXPECT_EQ(Run().sent, 1u);
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{Archive(1)});
  EXPECT_FALSE(Exists(dumps_.Entry(Name(1) + L".pending")));
}

struct AnswerRow {
  const char* name;
  int status;
  const wchar_t* retry_after;
  const char* not_before;  // the line the marker gets, "" for none
};

class DeliveryAnswerTest : public DeliveryTest, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(DeliveryAnswerTest, Row) {
  const AnswerRow& row = GetParam();
  AddPending(1, kMonthAgo, kDayAgo);
  replies_ = {Reply(row.status, row.retry_after)};
  Run();
  std::string expected = MarkerText(2, kMonthAgo, kNow);
  if (*row.not_before) expected += std::string("not_before=") + row.not_before + "\n";
  EXPECT_EQ(dumps_.Marker(Name(1)), expected);
}

// The header is read for 429 and 503 but not for 500. A delay of 120 seconds gives 12:36:56, and a
// date is taken as it stands. The wait is capped at one day, so 604800 seconds end on 1 March like
// text that cannot be read. A date already past leaves the marker without the line.
INSTANTIATE_TEST_SUITE_P(
    Table, DeliveryAnswerTest,
    ::testing::Values(
        AnswerRow{"busy_with_delta", 503, L"120", "2024-02-29T12:36:56Z"},
        AnswerRow{"too_many_with_date", 429, L"Thu, 29 Feb 2024 14:00:00 GMT",
                  "2024-02-29T14:00:00Z"},
        AnswerRow{"garbage_is_a_day", 503, L"later please", "2024-03-01T12:34:56Z"},
        AnswerRow{"a_week_is_a_day", 429, L"604800", "2024-03-01T12:34:56Z"},
        AnswerRow{"a_past_date_is_none", 503, L"Sun, 06 Nov 1994 08:49:37 GMT", ""},
        AnswerRow{"no_header_is_none", 503, nullptr, ""},
        AnswerRow{"other_statuses_ignore_it", 500, L"120", ""}),
    [](const ::testing::TestParamInfo<AnswerRow>& info) { return std::string(info.param.name); });

TEST_F(DeliveryTest, ARefusedArchiveIsGivenUpAtOnceAndThePassGoesOn) {
  AddPending(1, kMonthAgo, kDayAgo);
  AddPending(2, kWeekAgo, kDayAgo);
  // A 413 concerns this one archive, so the pass does not stop as it does after a 500. Report 1 is
  // given up on its second attempt of six, and report 2 gets the default 200.
  replies_ = {Reply(413)};
  const DeliveryOutcome outcome = Run(6);
  EXPECT_EQ(outcome.abandoned, 1u);
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(outcome.sent, 1u);
  EXPECT_EQ(uploaded_, (std::vector<std::wstring>{Archive(1), Archive(2)}));
  EXPECT_FALSE(Exists(dumps_.Entry(Name(1) + L".pending")));
  EXPECT_EQ(ReadTestFile(dumps_.Entry(Name(1) + L".abandoned")), MarkerText(2, kMonthAgo, kNow));
  EXPECT_TRUE(Exists(dumps_.Entry(Name(1) + L"\\Process.dmp")));
  // Never tried again.
  uploaded_.clear();
  now_ += 30 * kDay;
  Run();
  EXPECT_TRUE(uploaded_.empty());
}

TEST_F(DeliveryTest, ARefusedArchiveCountsAgainstThePassShare) {
  AddPending(1, kMonthAgo, kDayAgo);
  AddPending(2, kWeekAgo, kDayAgo);
  replies_ = {Reply(413)};
  // The refused upload uses up a share of one, so report 2 has to wait although a refusal does not
  // end the pass.
  EXPECT_EQ(Run(6, 1).tried, 1u);
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{Archive(1)});
}

TEST_F(DeliveryTest, NoBackoffMakesAJustFailedReportDueAtTheNextPass) {
  AddPending(1, kNow, kNow);
  Run(6, 5, std::wstring(), 900);
  EXPECT_TRUE(uploaded_.empty());
  EXPECT_EQ(Run(6, 5, std::wstring(), 0).sent, 1u);
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{Archive(1)});
}

TEST_F(DeliveryTest, TheLastAllowedAttemptGivesTheReportUp) {
  // Five attempts are on record and six are allowed, so the failure in this pass is the last one.
  AddPending(1, kMonthAgo, kDayAgo, 5);
  replies_ = {Reply(500)};
  const DeliveryOutcome outcome = Run(6);
  EXPECT_EQ(outcome.abandoned, 1u);
  EXPECT_FALSE(Exists(dumps_.Entry(Name(1) + L".pending")));
  EXPECT_EQ(ReadTestFile(dumps_.Entry(Name(1) + L".abandoned")), MarkerText(6, kMonthAgo, kNow));
  // Kept whole, and never tried again.
  EXPECT_TRUE(Exists(dumps_.Entry(Name(1) + L"\\Process.dmp")));
  EXPECT_TRUE(Exists(Archive(1)));
  uploaded_.clear();
  Run(6);
  EXPECT_TRUE(uploaded_.empty());
}

// Takes the place of WriteFile for one test and fails as a full disk does, with zero bytes
// reported as written.
BOOL WINAPI FailingWrite(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
  if (written) *written = 0;
  ::SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

TEST_F(DeliveryTest, AMarkerThatCannotBeRewrittenIsNotGivenUp) {
  AddPending(1, kMonthAgo, kDayAgo, 5);
  replies_ = {Reply(500)};
  // Hooked only once the fixture has written its own files. The hook is taken out right after the
  // pass, with no ASSERT in between that could leave it in place for later tests.
  ASSERT_TRUE(test::HookImport("kernel32.dll", "WriteFile", reinterpret_cast<void*>(&FailingWrite)));
  const DeliveryOutcome outcome = Run(6);
  test::HookImport("kernel32.dll", "WriteFile", test::OriginalImport("WriteFile"));
  EXPECT_EQ(outcome.failed, 1u);
  EXPECT_EQ(outcome.abandoned, 0u);
  // The marker holds the five attempts it held: the sixth, unrecorded, gives
  // nothing up, and the report stays pending.
  EXPECT_FALSE(Exists(dumps_.Entry(Name(1) + L".abandoned")));
  EXPECT_EQ(dumps_.Marker(Name(1)), MarkerText(5, kMonthAgo, kDayAgo));
  EXPECT_TRUE(Exists(Archive(1)));
}

TEST_F(DeliveryTest, ACountAlreadyPastTheLimitStillGetsItsAttempt) {
  // 4294967295 is the largest 32-bit count, and one more would wrap to 0. Both reports are past
  // the limit of 6 yet get one more try: the first is sent, the second fails and is given up with
  // its count at 10.
  AddPending(1, kMonthAgo, kDayAgo, 4294967295u);
  AddPending(2, kWeekAgo, kDayAgo, 9);
  replies_ = {Reply(200), Reply(500)};
  const DeliveryOutcome outcome = Run(6);
  EXPECT_EQ(outcome.sent, 1u);
  EXPECT_EQ(outcome.abandoned, 1u);
  EXPECT_FALSE(Exists(dumps_.Entry(Name(1) + L".pending")));
  EXPECT_EQ(ReadTestFile(dumps_.Entry(Name(2) + L".abandoned")), MarkerText(10, kWeekAgo, kNow));
}

TEST_F(DeliveryTest, APassSendsAtMostItsShare) {
  for (unsigned n = 1; n <= 7; ++n) AddPending(n, kDayAgo, kDayAgo);
  EXPECT_EQ(Run(6, 5).sent, 5u);
  EXPECT_EQ(uploaded_.size(), 5u);
  // The five sent reports have lost their markers, so this pass finds only the two left over.
  EXPECT_EQ(Run(6, 5).sent, 2u);
}

TEST_F(DeliveryTest, AMarkerWithoutItsArchiveIsRemoved) {
  dumps_.Mark(Name(1), MarkerText(1, kDayAgo, kDayAgo));
  ASSERT_TRUE(::CreateDirectoryW(dumps_.Entry(Name(1)).c_str(), nullptr));
  AddPending(2, kWeekAgo, kDayAgo);
  Run();
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{Archive(2)});
  // The marker had nothing left to send; the folder is left as it was.
  EXPECT_EQ(dumps_.Entries(), (std::vector<std::wstring>{Name(1), Name(2) + L".zip"}));
}

TEST_F(DeliveryTest, AnArchiveAnotherProgramHoldsIsPassedOver) {
  AddPending(1, kMonthAgo, kDayAgo);
  AddPending(2, kWeekAgo, kDayAgo);
  const std::string before = dumps_.Marker(Name(1));
  {
    // A busy archive costs its report no attempt: the marker stays as it was and the pass goes on
    // to report 2. The block ends before the checks, so the file is free again by then.
    test::FileHolder holder(Archive(1));
    ASSERT_TRUE(holder.holding());
    const DeliveryOutcome outcome = Run();
    EXPECT_EQ(outcome.sent, 1u);
  }
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{Archive(2)});
  EXPECT_EQ(dumps_.Marker(Name(1)), before);
}

TEST_F(DeliveryTest, AMarkerAnotherProgramHoldsIsPassedOver) {
  AddPending(1, kMonthAgo, kDayAgo);
  AddPending(2, kWeekAgo, kDayAgo);
  {
    // With its marker held, the report is not uploaded at all, so there is no attempt that could
    // go unrecorded.
    test::FileHolder holder(dumps_.Entry(Name(1) + L".pending"));
    ASSERT_TRUE(holder.holding());
    Run();
  }
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{Archive(2)});
  EXPECT_EQ(dumps_.Marker(Name(1)), MarkerText(1, kMonthAgo, kDayAgo));
}

struct BadMarkerRow {
  const char* name;
  std::string text;
  std::string after_failure;  // the marker once its attempt failed
};

class BadMarkerTest : public DeliveryTest, public ::testing::WithParamInterface<BadMarkerRow> {};

// Whatever a marker holds, its report is tried at once and the marker
// comes out sane; nothing is removed because of it.
TEST_P(BadMarkerTest, Row) {
  const BadMarkerRow& row = GetParam();
  dumps_.AddReport(Name(1), kFixtureNow - 3 * kDay);
  dumps_.Mark(Name(1), row.text);
  replies_ = {Reply(500)};
  const DeliveryOutcome outcome = Run();
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{Archive(1)});
  EXPECT_EQ(outcome.failed, 1u);
  EXPECT_EQ(dumps_.Marker(Name(1)), row.after_failure);
  EXPECT_TRUE(Exists(dumps_.Entry(Name(1) + L"\\Process.dmp")));
  EXPECT_TRUE(Exists(Archive(1)));
}

// The archive was last written three days before now.
const std::string kArchiveTime = "2024-02-26T12:34:56Z";

// A count that is missing or does not fit 32 bits is taken as 1, so the failure makes it 2, and a
// missing first time comes from the archive. What can be read is kept: the torn marker goes from 3
// to 4 with its `first` unchanged. A `last` that is cut short, in the future or before 1970 does
// not hold the report back. The garbage row states its length, 15, because a zero byte inside
// would otherwise end the text.
INSTANTIATE_TEST_SUITE_P(
    Table, BadMarkerTest,
    ::testing::Values(BadMarkerRow{"empty", "", MarkerText(2, kArchiveTime.c_str(), kNow)},
                      BadMarkerRow{"garbage", std::string("\xff\xfe\x00garbage\n=\n==", 15),
                                   MarkerText(2, kArchiveTime.c_str(), kNow)},
                      BadMarkerRow{"torn", "attempts=3\nfirst=2024-02-01T00:00:00Z\nlast=2024-02-2",
                                   MarkerText(4, "2024-02-01T00:00:00Z", kNow)},
                      BadMarkerRow{"attempts_2_to_the_32",
                                   "attempts=4294967296\nlast=" + std::string(kDayAgo),
                                   MarkerText(2, kArchiveTime.c_str(), kNow)},
                      BadMarkerRow{"last_in_2999", MarkerText(2, kDayAgo, "2999-01-01T00:00:00Z"),
                                   MarkerText(3, kDayAgo, kNow)},
                      BadMarkerRow{"last_before_1970",
                                   MarkerText(2, kDayAgo, "1969-07-20T20:17:40Z"),
                                   MarkerText(3, kDayAgo, kNow)},
                      BadMarkerRow{"long_garbage_is_cut_away", std::string(100000, '#'),
                                   MarkerText(2, kArchiveTime.c_str(), kNow)}),
    [](const ::testing::TestParamInfo<BadMarkerRow>& info) {
      return std::string(info.param.name);
    });

TEST_F(DeliveryTest, NamesThatOnlyLookLikeReportsAreLeftAlone) {
  // The first has upper-case hex digits, the second another prefix, and the third lacks two of the
  // parts before the hex digits.
  const std::vector<std::wstring> lookalikes = {
      L"browser_r_1_m_00112233445566778899AABBCCDDEEFF_0",
      L"report_r_1_m_00112233445566778899aabbccddeeff_0",
      L"browser_r_00112233445566778899aabbccddeeff_0",
  };
  for (const std::wstring& name : lookalikes) {
    dumps_.AddReport(name, kFixtureNow - kDay);
    dumps_.Mark(name, MarkerText(1, kDayAgo, kDayAgo));
  }
  dumps_.AddFile(L".pending", "attempts=1\n");
  // Taken after the bare ".pending" file is added, so the comparison covers a marker with no
  // report name in front of it too.
  const std::vector<std::wstring> before = dumps_.Entries();
  Run();
  EXPECT_TRUE(uploaded_.empty());
  EXPECT_EQ(dumps_.Entries(), before);
}

TEST_F(DeliveryTest, AMissingDumpsFolderIsNoPass) {
  const std::wstring missing = dumps_.Entry(L"no such folder");
  // A folder that is not there ends the pass with nothing counted, and the pass does not make the
  // folder either.
  const DeliveryOutcome outcome = Run(6, 5, missing);
  EXPECT_EQ(outcome.sent + outcome.failed, 0u);
  EXPECT_TRUE(uploaded_.empty());
  EXPECT_FALSE(Exists(missing));
}

}  // namespace
}  // namespace reporter

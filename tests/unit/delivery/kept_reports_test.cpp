/*
 * Checks how kept crash reports are offered for upload again, and how a report whose upload has
 * just failed is marked. The first fixture runs DeliverToPlaces over two dump folders with a
 * scripted endpoint and a fixed clock, then compares the counts, the uploaded archives and the
 * marker files left behind. The second calls MarkReportPending on one report and reads back its
 * .pending or .abandoned file. Both take their limits from Settings.
 */
#include "delivery/kept_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dumps_fixture.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::DumpsFixture;
using test::Exists;
using test::kDay;
using test::kDayAgo;
using test::kFixtureNow;
using test::MarkerText;
using test::kNow;
using test::ReadTestFile;


// The default of 5 attempts lets a report that has failed once fail again without being given up.
StoreSettings Settings(uint32_t per_run, uint32_t attempts = 5) {
  StoreSettings settings{};
  settings.resend_pending = true;
  settings.pending_attempts = attempts;
  settings.pending_per_run = per_run;
  settings.pending_backoff_minutes = 15;
  return settings;
}

// Two places of "Dumps", each with kept reports due now, and an endpoint
// that answers each upload from a list (past its end: 200).
class DeliverToPlacesTest : public ::testing::Test {
 protected:
  // One failed attempt a day ago is far past the 15-minute back-off in Settings, so the report is
  // due.
  void Keep(DumpsFixture& place, unsigned n) {
    const std::wstring name = DumpsFixture::ReportName(n);
    place.AddReport(name, kFixtureNow - kDay);
    place.Mark(name, MarkerText(1, kDayAgo, kDayAgo));
  }

  DeliveryOutcome Deliver(const StoreSettings& settings) {
    return DeliverToPlaces(
        {first_.path(), second_.path()}, settings,
        [this](const std::wstring& archive) {
          uploaded_.push_back(archive);
          UploadOutcome outcome;
          // The archive is already in uploaded_ here, so the first upload reads statuses_[0]. The
          // position carries over to a second Deliver unless the test clears uploaded_.
          outcome.status = uploaded_.size() <= statuses_.size() ? statuses_[uploaded_.size() - 1]
                                                                : 200;
          outcome.sent = outcome.status == 200;
          return outcome;
        },
        [] { return kFixtureNow; });
  }

  DumpsFixture first_;
  DumpsFixture second_;
  std::vector<int> statuses_;
  std::vector<std::wstring> uploaded_;
};

// first_ uses up the share of 1, so the report in second_ is not tried and stays pending.
TEST_F(DeliverToPlacesTest, TheRunsShareIsCarriedFromThePlaceToTheNext) {
  Keep(first_, 1);
  Keep(second_, 2);
  const DeliveryOutcome outcome = Deliver(Settings(1));
  EXPECT_EQ(outcome.sent, 1u);
  EXPECT_EQ(outcome.tried, 1u);
  EXPECT_EQ(uploaded_, std::vector<std::wstring>{first_.Entry(DumpsFixture::ReportName(1) + L".zip")});
  EXPECT_TRUE(Exists(second_.Entry(DumpsFixture::ReportName(2) + L".pending")));
}

TEST_F(DeliverToPlacesTest, WhatTheFirstPlaceLeavesOfTheShareGoesToTheSecond) {
  Keep(first_, 1);
  Keep(second_, 2);
  Keep(second_, 3);
  const DeliveryOutcome outcome = Deliver(Settings(2));
  EXPECT_EQ(outcome.sent, 2u);
  EXPECT_EQ(uploaded_.size(), 2u);
  // All three fit in a larger share.
  Keep(first_, 4);
  uploaded_.clear();
  // The share of 2 took report 1 and one of the two in second_; the one left there and the new
  // report 4 make 2.
  EXPECT_EQ(Deliver(Settings(5)).sent, 2u);
}

// A 500 ends the run although the share of 5 has room left, and the unchanged marker shows that
// the report in second_ is charged no attempt.
TEST_F(DeliverToPlacesTest, AFailedUploadLeavesTheNextPlaceWaiting) {
  Keep(first_, 1);
  Keep(second_, 2);
  statuses_ = {500};
  const DeliveryOutcome outcome = Deliver(Settings(5));
  EXPECT_EQ(outcome.failed, 1u);
  EXPECT_EQ(outcome.sent, 0u);
  EXPECT_EQ(uploaded_.size(), 1u);
  EXPECT_EQ(second_.Marker(DumpsFixture::ReportName(2)), MarkerText(1, kDayAgo, kDayAgo));
}

// A 413 gives up that one archive and the run goes on. The abandoned report still counts as tried,
// hence 1 + 1 = 2.
TEST_F(DeliverToPlacesTest, ARefusedArchiveDoesNotStopTheNextPlace) {
  Keep(first_, 1);
  Keep(second_, 2);
  statuses_ = {413};
  const DeliveryOutcome outcome = Deliver(Settings(5));
  EXPECT_EQ(outcome.abandoned, 1u);
  EXPECT_EQ(outcome.sent, 1u);
  EXPECT_EQ(outcome.tried, 2u);
  EXPECT_TRUE(Exists(first_.Entry(DumpsFixture::ReportName(1) + L".abandoned")));
}

TEST_F(DeliverToPlacesTest, NoPlacesNoUploads) {
  const DeliveryOutcome outcome = DeliverToPlaces(
      {}, Settings(5), [](const std::wstring&) { return UploadOutcome(); }, [] { return kFixtureNow; });
  EXPECT_EQ(outcome.tried, 0u);
}

// --- the crash job's own failed upload ----------------------------------------------

class MarkReportPendingTest : public ::testing::Test {
 protected:
  void SetUp() override { dumps_.AddReport(kName, kFixtureNow); }

  void Mark(int status, const wchar_t* retry_after = nullptr, uint32_t attempts = 5) {
    UploadOutcome upload;
    upload.status = status;
    if (retry_after) upload.retry_after = std::wstring(retry_after);
    MarkReportPending(dumps_.Entry(kName), dumps_.Entry(kName + L".zip"), upload,
                      Settings(1, attempts), kFixtureNow);
  }

  const std::wstring kName = DumpsFixture::ReportName(7);
  DumpsFixture dumps_;
};

TEST_F(MarkReportPendingTest, AFailedUploadIsPendingFromNow) {
  Mark(500);
  EXPECT_EQ(dumps_.Marker(kName), MarkerText(1, kNow, kNow));
  EXPECT_FALSE(Exists(dumps_.Entry(kName + L".abandoned")));
}

// The 120 seconds are counted from 12:34:56, which gives 12:36:56.
TEST_F(MarkReportPendingTest, ABusyAnswerKeepsTheWaitItAskedFor) {
  Mark(429, L"120");
  EXPECT_EQ(dumps_.Marker(kName),
            MarkerText(1, kNow, kNow) + "not_before=2024-02-29T12:36:56Z\n");
}

TEST_F(MarkReportPendingTest, ARefusalOrTheLastAttemptGivesTheReportUp) {
  Mark(413);
  EXPECT_EQ(ReadTestFile(dumps_.Entry(kName + L".abandoned")), MarkerText(1, kNow, kNow));
  EXPECT_FALSE(Exists(dumps_.Entry(kName + L".pending")));
  // Without this the check after the second call would pass on the file left by the first.
  ASSERT_TRUE(::DeleteFileW(dumps_.Entry(kName + L".abandoned").c_str()));
  // With a limit of 1 the first failure is also the last one allowed.
  Mark(500, nullptr, 1);
  EXPECT_TRUE(Exists(dumps_.Entry(kName + L".abandoned")));
  EXPECT_FALSE(Exists(dumps_.Entry(kName + L".pending")));
}

TEST_F(MarkReportPendingTest, NoArchiveNoMarker) {
  ASSERT_TRUE(::DeleteFileW(dumps_.Entry(kName + L".zip").c_str()));
  Mark(500);
  EXPECT_FALSE(Exists(dumps_.Entry(kName + L".pending")));
}

// The count stays at 3: the call neither adds its own failure nor rewrites the text.
TEST_F(MarkReportPendingTest, AnExistingMarkerIsNotOverwritten) {
  dumps_.Mark(kName, "attempts=3\n");
  Mark(500);
  EXPECT_EQ(dumps_.Marker(kName), "attempts=3\n");
}

}  // namespace
}  // namespace reporter

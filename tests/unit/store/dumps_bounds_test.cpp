/*
 * Checks which groups of report files go when a dumps folder is over a count or byte limit. The
 * first part hands made-up groups to RemovalOrder and compares the sequence. The second writes
 * real files through DumpsFixture, calls BoundDumps, compares its result with the number of groups
 * removed and reads back which are left. Reports are known by a small number that Name turns into
 * a report name; in the second part it also sets the age, larger being older.
 */
#include "store/dumps_bounds.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "dumps_fixture.h"
#include "temp_dir.h"
#include "test_process.h"

namespace reporter {
namespace {

using test::DumpsFixture;
using test::Exists;
using test::kDay;
using test::kFixtureNow;
using test::MarkerText;

std::wstring Name(unsigned n) { return DumpsFixture::ReportName(n); }

// --- the order ------------------------------------------------------------------

ReportGroup Group(unsigned n, uint64_t age, bool pending, bool archive = true) {
  ReportGroup group;
  group.report_name = Name(n);
  group.members.push_back({GroupPart::kFolder, 10, age + 1000});
  if (archive) group.members.push_back({GroupPart::kArchive, 10, age});
  if (pending) group.members.push_back({GroupPart::kPendingMarker, 10, age + 2000});
  return group;
}

struct OrderRow {
  const char* name;
  std::vector<ReportGroup> groups;
  unsigned kept;  // 0: none
  // Report numbers in the order of removal; the running report is absent from it.
  std::vector<unsigned> order;
};

class RemovalOrderTest : public ::testing::TestWithParam<OrderRow> {};

TEST_P(RemovalOrderTest, Row) {
  const OrderRow& row = GetParam();
  std::vector<unsigned> order;
  for (const ReportGroup* group : RemovalOrder(row.groups, row.kept ? Name(row.kept) : L"")) {
    // Turns names back into numbers so that a failure is readable. Only 1 to 19 are tried, so a
    // row with a larger number would lose it here.
    for (unsigned n = 1; n < 20; ++n) {
      if (group->report_name == Name(n)) order.push_back(n);
    }
  }
  EXPECT_EQ(order, row.order);
}

// In the pending row, 1 and 3 come last although their times, 100 and 200, are the oldest. In the
// last row group 1 has only a folder, at 100 + 1000 = 1100, while group 2 counts by its archive at
// 1050 and goes first, even though its own folder is later, at 2050.
INSTANTIATE_TEST_SUITE_P(
    Table, RemovalOrderTest,
    ::testing::Values(
        OrderRow{"oldest_archive_first",
                 {Group(1, 300, false), Group(2, 100, false), Group(3, 200, false)},
                 0,
                 {2, 3, 1}},
        OrderRow{
            "pending_after_every_other_kind",
            {Group(1, 100, true), Group(2, 300, false), Group(3, 200, true), Group(4, 400, false)},
            0,
            {2, 4, 1, 3}},
        OrderRow{"the_running_report_never", {Group(1, 100, false), Group(2, 200, false)}, 1, {2}},
        OrderRow{"equal_ages_by_name", {Group(3, 100, false), Group(1, 100, false)}, 0, {1, 3}},
        // Without an archive the latest member stands for the group's age.
        OrderRow{"no_archive", {Group(1, 100, false, false), Group(2, 1050, false)}, 0, {2, 1}}),
    [](const ::testing::TestParamInfo<OrderRow>& info) { return std::string(info.param.name); });

// --- removing ------------------------------------------------------------------

class BoundsTest : public ::testing::Test {
 protected:
  // Report n, its archive last written n days ago: 1 is the newest.
  void Add(unsigned n, const std::string& archive = "archive") {
    dumps_.AddReport(Name(n), kFixtureNow - n * kDay, archive);
  }
  void AddPending(unsigned n, const std::string& archive = "archive") {
    Add(n, archive);
    dumps_.Mark(Name(n), MarkerText(1, "2024-02-01T00:00:00Z", "2024-02-01T00:00:00Z"));
  }
  // A limit of 0 is no limit, so a test can try the count or the size alone.
  uint32_t Bound(uint32_t groups, uint64_t bytes, unsigned kept) {
    return BoundDumps(dumps_.path(), DumpsBounds{groups, bytes}, kept ? Name(kept) : L"");
  }
  // Either part is enough, so a half-removed group still shows as present. Other parts, such as a
  // marker, are not seen here, which is why some tests compare the full listing too.
  bool HasGroup(unsigned n) const {
    return Exists(dumps_.Entry(Name(n))) || Exists(dumps_.Entry(Name(n) + L".zip"));
  }
  std::vector<unsigned> Groups() const {
    std::vector<unsigned> left;
    for (unsigned n = 1; n < 20; ++n) {
      if (HasGroup(n)) left.push_back(n);
    }
    return left;
  }

  DumpsFixture dumps_;
};

TEST_F(BoundsTest, ByCountTheOldestGoAndTheRunningReportAndPendingOnesLast) {
  AddPending(5);  // the oldest
  Add(4);
  Add(3);  // the running report
  Add(2);
  Add(1);
  // Five groups and room for two, so three go: 4, 2 and 1. Group 5 is the oldest but pending, and
  // 3 is the running report.
  EXPECT_EQ(Bound(2, 0, 3), 3u);
  EXPECT_EQ(Groups(), (std::vector<unsigned>{3, 5}));
  // Nothing of a removed group is left behind.
  EXPECT_EQ(dumps_.Entries().size(), 2u + 3u);  // folder and archive; and folder, archive, marker
  // With room for one, pending no longer protects group 5, while the running report stays.
  EXPECT_EQ(Bound(1, 0, 3), 1u);
  EXPECT_EQ(Groups(), std::vector<unsigned>{3});
  EXPECT_EQ(Bound(1, 0, 3), 0u);
}

TEST_F(BoundsTest, BySizeWholeGroupsGoUntilTheRestFits) {
  const std::string megabyte(1024 * 1024, 'z');
  Add(4, megabyte);
  Add(3, megabyte);
  AddPending(2, megabyte);
  Add(1, megabyte);
  // Each group: its archive, the dump in its folder (9 bytes), maybe a marker.
  EXPECT_EQ(Bound(0, 2 * kBytesPerMegabyte + 100, 1), 2u);
  EXPECT_EQ(Groups(), (std::vector<unsigned>{1, 2}));
}

TEST_F(BoundsTest, ADumpsOfExactlyTheLimitIsNotOverIt) {
  // Two groups of half a megabyte each, folder and archive: exactly
  // DumpsLimitMB = 1 in all.
  const size_t dump_bytes = std::string("MDMP dump").size();
  // The dump in the folder takes 9 bytes, so the archive is made 9 bytes short of half a megabyte.
  const std::string archive(kBytesPerMegabyte / 2 - dump_bytes, 'z');
  Add(2, archive);
  Add(1, archive);
  uint64_t total = 0;
  for (const ReportGroup& group : ListReportGroups(dumps_.path(), true)) total += group.Bytes();
  // Guards the set-up: if the fixture wrote a dump of another length, the checks below would no
  // longer sit exactly on the limit.
  ASSERT_EQ(total, kBytesPerMegabyte);
  EXPECT_EQ(Bound(0, kBytesPerMegabyte, 0), 0u);
  EXPECT_EQ(Groups(), (std::vector<unsigned>{1, 2}));
  // One byte less and the older group goes.
  EXPECT_EQ(Bound(0, kBytesPerMegabyte - 1, 0), 1u);
  EXPECT_EQ(Groups(), std::vector<unsigned>{1});
}

TEST_F(BoundsTest, FilesOfNoGroupAreNeitherCountedNorTouched) {
  Add(1);
  Add(2);
  // Three megabytes, over the one-megabyte limit used below, so counting this file would cost a
  // group.
  dumps_.AddFile(L"notes.txt", std::string(3 * 1024 * 1024, 'n'));
  // This file and the folder after it are near misses of a report name. Counted as groups, they
  // would make four where two are allowed.
  dumps_.AddFile(L"browser_r_1_m_00112233445566778899AABBCCDDEEFF_0.zip", "lookalike");
  ASSERT_TRUE(::CreateDirectoryW(
      dumps_.Entry(L"browser_r_00112233445566778899aabbccddeeff_0").c_str(), nullptr));
  const std::vector<std::wstring> before = dumps_.Entries();
  EXPECT_EQ(Bound(2, kBytesPerMegabyte, 0), 0u);
  EXPECT_EQ(dumps_.Entries(), before);
  EXPECT_EQ(Bound(1, 0, 0), 1u);
  EXPECT_EQ(Groups(), std::vector<unsigned>{1});
  EXPECT_TRUE(Exists(dumps_.Entry(L"notes.txt")));
  EXPECT_TRUE(Exists(dumps_.Entry(L"browser_r_1_m_00112233445566778899AABBCCDDEEFF_0.zip")));
}

TEST_F(BoundsTest, EveryPartOfAGroupGoes) {
  Add(2);
  for (const wchar_t* suffix : {L".zip.partial", L"-full.dmp", L".abandoned"}) {
    dumps_.AddFile(Name(2) + suffix, "part");
  }
  Add(1);
  EXPECT_EQ(Bound(1, 0, 0), 1u);
  // The whole listing is compared, since HasGroup would not notice a leftover partial archive,
  // full dump or abandoned marker.
  EXPECT_EQ(dumps_.Entries(), (std::vector<std::wstring>{Name(1), Name(1) + L".zip"}));
}

struct HeldRow {
  const char* name;
  bool pending;
  const wchar_t* held_suffix;  // the part of the oldest group another program holds
};

// BoundsTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HeldGroupTest : public BoundsTest, public ::testing::WithParamInterface<HeldRow> {};

// The oldest group is being sent or read by another program: it stays
// whole, and the next one goes instead.
TEST_P(HeldGroupTest, Row) {
  const HeldRow& row = GetParam();
  for (unsigned n : {3u, 2u, 1u}) row.pending ? AddPending(n) : Add(n);
  // Lives until the end of the test body, so the file is held during the call of Bound and let go
  // before the fixture is destroyed.
  test::FileHolder holder(dumps_.Entry(Name(3) + row.held_suffix));
  ASSERT_TRUE(holder.holding());
  // Three groups and room for two: 3 is first in line but held, so 2 goes in its place.
  EXPECT_EQ(Bound(2, 0, 0), 1u);
  EXPECT_EQ(Groups(), (std::vector<unsigned>{1, 3}));
  // Shows that removal did not empty the folder before it came upon the held part.
  EXPECT_TRUE(Exists(dumps_.Entry(Name(3) + L"\\Process.dmp")));
}

INSTANTIATE_TEST_SUITE_P(Table, HeldGroupTest,
                         ::testing::Values(HeldRow{"claimed_pending_marker", true, L".pending"},
                                           HeldRow{"archive_held_open", false, L".zip"},
                                           HeldRow{"pending_archive_held_open", true, L".zip"}),
                         [](const ::testing::TestParamInfo<HeldRow>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(BoundsTest, ZeroMeansNoLimit) {
  for (unsigned n = 1; n <= 4; ++n) Add(n, std::string(1024 * 1024, 'z'));
  EXPECT_EQ(Bound(0, 0, 0), 0u);
  EXPECT_EQ(Groups().size(), 4u);
}

}  // namespace
}  // namespace reporter

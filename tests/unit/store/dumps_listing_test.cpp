/*
 * Checks how a dumps folder is read into report groups: entries that share a report name become
 * one group, strays are left out, and a group answers for its size and age. Tests fill a
 * DumpsFixture folder, pass its path to ListReportGroups and compare what comes back; the
 * WrittenAt test builds its group by hand instead. The flag given to ListReportGroups decides
 * whether the contents of report folders are measured.
 */
#include "store/dumps_listing.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "dumps_fixture.h"

namespace reporter {
namespace {

using test::DumpsFixture;
using test::kDay;
using test::kFixtureNow;

std::wstring Name(unsigned n) { return DumpsFixture::ReportName(n); }

// FILETIME units of seconds since 1970, as the fixture sets ages.
uint64_t Units(int64_t seconds) {
  // 11644473600 is the number of seconds from 1601, where FILETIME starts, to 1970, and a second
  // holds 10000000 units of 100 ns. Units(300) is thus 11644473900 * 10000000.
  return (static_cast<uint64_t>(seconds) + 11644473600ull) * 10000000ull;
}

// Sorts by enumerator value, so that tests do not depend on the order of members within a group.
// Expected lists must therefore be written in enumerator order.
std::vector<GroupPart> PartsOf(const ReportGroup& group) {
  std::vector<GroupPart> parts;
  for (const GroupMember& member : group.members) parts.push_back(member.part);
  std::sort(parts.begin(), parts.end());
  return parts;
}

TEST(ListReportGroups, EveryPartOfANameIsOneGroup) {
  DumpsFixture dumps;
  dumps.AddReport(Name(1), kFixtureNow - kDay, "12345");
  dumps.Mark(Name(1), "attempts=1\n");
  dumps.AddFile(Name(1) + L"-full.dmp", "full");
  dumps.AddFile(Name(1) + L".zip.partial", "PK");
  // The last argument leaves the report folder out, so this group is expected without a kFolder
  // part.
  dumps.AddReport(Name(2), kFixtureNow, "PK", false);
  dumps.AddFile(Name(2) + L".abandoned", "attempts=3\n");
  const std::vector<ReportGroup> groups = ListReportGroups(dumps.path(), true);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].report_name, Name(1));
  EXPECT_EQ(PartsOf(groups[0]),
            (std::vector<GroupPart>{GroupPart::kFolder, GroupPart::kArchive,
                                    GroupPart::kPartialArchive, GroupPart::kPendingMarker,
                                    GroupPart::kFullDump}));
  EXPECT_TRUE(groups[0].IsPending());
  EXPECT_EQ(groups[1].report_name, Name(2));
  EXPECT_EQ(PartsOf(groups[1]),
            (std::vector<GroupPart>{GroupPart::kArchive, GroupPart::kAbandonedMarker}));
  EXPECT_FALSE(groups[1].IsPending());
}

TEST(ListReportGroups, WhatBelongsToNoGroupIsNotListed) {
  DumpsFixture dumps;
  dumps.AddFile(L"notes.txt", "x");
  dumps.AddFile(L"browser_renderer.zip", "not a report name");
  dumps.AddFile(Name(1) + L".zip.old", "no part of a group");
  // The folder part must be a folder.
  dumps.AddFile(Name(2), "a file by a folder's name");
  // A single stray taken for a group part would make the list non-empty, so one check covers all
  // four files.
  EXPECT_TRUE(ListReportGroups(dumps.path(), true).empty());
}

TEST(ListReportGroups, SizesAddUpFilesAndFoldersWhenAsked) {
  DumpsFixture dumps;
  dumps.AddReport(Name(1), kFixtureNow, "1234567890");  // the folder holds "MDMP dump"
  ASSERT_TRUE(::CreateDirectoryW((dumps.Entry(Name(1)) + L"\\deeper").c_str(), nullptr));
  dumps.AddFile(Name(1) + L"\\deeper\\more", "12345");
  const std::vector<ReportGroup> sized = ListReportGroups(dumps.path(), true);
  ASSERT_EQ(sized.size(), 1u);
  // Archive 10, "MDMP dump" 9 and the nested file 5 make 24, which is reached only if the count
  // goes below the folder's first level.
  EXPECT_EQ(sized[0].Bytes(), 10u + 9u + 5u);
  const std::vector<ReportGroup> unsized = ListReportGroups(dumps.path(), false);
  ASSERT_EQ(unsized.size(), 1u);
  EXPECT_EQ(unsized[0].Bytes(), 10u);  // the folder counts nothing
}

TEST(ListReportGroups, AMissingFolderListsNothing) {
  DumpsFixture dumps;
  EXPECT_TRUE(ListReportGroups(dumps.Entry(L"missing"), true).empty());
}

// The archive's age orders a group; while it is written, the archive being
// written; a group with neither is as old as its latest part.
TEST(ReportGroup, WrittenAtTakesTheArchiveFirst) {
  ReportGroup group;
  // The times fall as parts are added, 400, then 200, then 100, so a WrittenAt that simply took
  // the latest time would keep answering 400 and fail.
  group.members = {{GroupPart::kFolder, 0, Units(300)},
                   {GroupPart::kPendingMarker, 0, Units(400)}};
  EXPECT_EQ(group.WrittenAt(), Units(400));
  group.members.push_back({GroupPart::kPartialArchive, 0, Units(200)});
  EXPECT_EQ(group.WrittenAt(), Units(200));
  group.members.push_back({GroupPart::kArchive, 0, Units(100)});
  EXPECT_EQ(group.WrittenAt(), Units(100));
  EXPECT_EQ(group.Find(GroupPart::kAbandonedMarker), nullptr);
  EXPECT_EQ(group.Find(GroupPart::kArchive)->last_write, Units(100));
}

TEST(ReportGroup, ListedAgesAreTheFilesOwn) {
  DumpsFixture dumps;
  dumps.AddReport(Name(1), kFixtureNow - 3 * kDay);
  const std::vector<ReportGroup> groups = ListReportGroups(dumps.path(), false);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].WrittenAt(), Units(kFixtureNow - 3 * kDay));
}

}  // namespace
}  // namespace reporter

/*
 * Covers the two ways to keep a report from being taken away while it is being made: a ".running"
 * file beside the report, and a handle on the report folder itself. Both last as long as the
 * UniqueFileHandle the caller passes in, so resetting it is what ends the hold. The tests then
 * try, from the outside, to claim, delete or rename what is held.
 */
#include "store/report_hold.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "store/marker_claim.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::Exists;
using test::TempDir;
using test::WriteTestFile;

const wchar_t kName[] = L"browser_browser_nover_m_00112233445566778899aabbccddeeff_0";

TEST(HoldReportGroup, TheHoldFileLastsAsLongAsItsHandle) {
  TempDir dumps;
  const std::wstring report = dumps.Sub(kName);
  UniqueFileHandle hold;
  ASSERT_TRUE(HoldReportGroup(report, &hold));
  EXPECT_TRUE(Exists(report + L".running"));
  EXPECT_FALSE(Exists(report));  // the folder is the caller's to make
  // Another run's claim (the bounds') meets a held file.
  MarkerClaim claim;
  EXPECT_EQ(claim.Take(report + L".running"), ClaimResult::kBusy);
  // Closing the handle is enough to make the file go, so no separate delete follows; the claim
  // then finds kGone where it met kBusy before.
  hold.reset();
  EXPECT_FALSE(Exists(report + L".running"));
  EXPECT_EQ(claim.Take(report + L".running"), ClaimResult::kGone);
}

TEST(HoldReportGroup, OneHoldPerGroup) {
  TempDir dumps;
  UniqueFileHandle first;
  UniqueFileHandle second;
  ASSERT_TRUE(HoldReportGroup(dumps.Sub(kName), &first));
  EXPECT_FALSE(HoldReportGroup(dumps.Sub(kName), &second));
  EXPECT_FALSE(second.valid());
}

// Both attempts share one handle, which must still be invalid at the end. In the second, 250
// characters plus the 8 of ".running" make 258, over the 255 a file name may have.
TEST(HoldReportGroup, APlaceThatTakesNoFileHoldsNothing) {
  TempDir dumps;
  UniqueFileHandle hold;
  EXPECT_FALSE(HoldReportGroup(dumps.Sub(L"missing\\") + kName, &hold));
  // A name with no room left for ".running" in one component.
  EXPECT_FALSE(HoldReportGroup(dumps.Sub(std::wstring(250, L'x')), &hold));
  EXPECT_FALSE(hold.valid());
}

TEST(HoldReportFolder, TheFolderIsMadeAndCannotGoWhileHeld) {
  TempDir dumps;
  const std::wstring report = dumps.Sub(kName);
  UniqueFileHandle hold;
  ASSERT_TRUE(HoldReportFolder(report, &hold));
  EXPECT_TRUE(IsReportFolderHeld(report));
  // Its files come and go; the folder itself stays.
  ASSERT_TRUE(WriteTestFile(report + L"\\Process.dmp", "MDMP"));
  // Deleting the file also empties the folder, so the refusal on the next line comes from the hold
  // and not from remaining contents.
  EXPECT_TRUE(::DeleteFileW((report + L"\\Process.dmp").c_str()));
  EXPECT_FALSE(::RemoveDirectoryW(report.c_str()));
  EXPECT_FALSE(::MoveFileW(report.c_str(), dumps.Sub(L"elsewhere").c_str()));
  hold.reset();
  EXPECT_FALSE(IsReportFolderHeld(report));
  // Unlike the ".running" file, the folder outlives its handle and has to be removed explicitly.
  EXPECT_TRUE(::RemoveDirectoryW(report.c_str()));
}

TEST(HoldReportFolder, AFolderThereAlreadyIsHeldAllTheSame) {
  TempDir dumps;
  const std::wstring report = dumps.Sub(kName);
  ASSERT_TRUE(::CreateDirectoryW(report.c_str(), nullptr));
  UniqueFileHandle hold;
  // An existing folder is no obstacle here, whereas HoldReportGroup refuses when another hold has
  // already made its file.
  EXPECT_TRUE(HoldReportFolder(report, &hold));
  EXPECT_TRUE(IsReportFolderHeld(report));
}

TEST(HoldReportFolder, NoFolderNoHold) {
  TempDir dumps;
  UniqueFileHandle hold;
  EXPECT_FALSE(HoldReportFolder(dumps.Sub(L"missing\\") + kName, &hold));
  EXPECT_FALSE(hold.valid());
  // A file where the folder would be is no folder to hold.
  ASSERT_TRUE(WriteTestFile(dumps.Sub(kName), "in the way"));
  EXPECT_FALSE(HoldReportFolder(dumps.Sub(kName), &hold));
  EXPECT_FALSE(IsReportFolderHeld(dumps.Sub(kName)));
}

TEST(IsReportFolderHeld, AFreeOrMissingFolderIsNotHeld) {
  TempDir dumps;
  EXPECT_FALSE(IsReportFolderHeld(dumps.Sub(kName)));
  ASSERT_TRUE(::CreateDirectoryW(dumps.Sub(kName).c_str(), nullptr));
  // False covers both cases, so the answer does not tell whether the folder exists.
  EXPECT_FALSE(IsReportFolderHeld(dumps.Sub(kName)));
}

}  // namespace
}  // namespace reporter

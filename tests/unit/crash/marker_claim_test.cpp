/*
 * Checks that a marker file has one holder at a time, who can read, rewrite, rename or remove it
 * without letting go of it in between. Take makes the claim and tells a busy marker from one that
 * is gone; Release ends it. The tests look at the file's text from outside only after the release,
 * since a held marker lets no reader in. WriteNewMarker is tested apart, as it needs no claim.
 */
#include "crash/marker_claim.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"
#include "test_process.h"

namespace reporter {
namespace {

using test::Exists;
using test::ReadTestFile;
using test::TempDir;
using test::WriteTestFile;

TEST(MarkerClaim, OneHolderAtATime) {
  TempDir dir;
  const std::wstring marker = dir.Sub(L"r.pending");
  ASSERT_TRUE(WriteTestFile(marker, "attempts=1\n"));
  MarkerClaim first;
  ASSERT_EQ(first.Take(marker), ClaimResult::kClaimed);
  MarkerClaim second;
  EXPECT_EQ(second.Take(marker), ClaimResult::kBusy);
  EXPECT_FALSE(second.held());
  // Not even a reader gets in while it is held.
  EXPECT_EQ(ReadTestFile(marker), "");
  first.Release();
  // A Take that failed leaves the object usable, so the same one can try again.
  EXPECT_EQ(second.Take(marker), ClaimResult::kClaimed);
  MarkerClaim missing;
  EXPECT_EQ(missing.Take(dir.Sub(L"none.pending")), ClaimResult::kGone);
}

TEST(MarkerClaim, AMarkerHeldByAnotherProgramIsBusy) {
  TempDir dir;
  const std::wstring marker = dir.Sub(L"r.pending");
  ASSERT_TRUE(WriteTestFile(marker, "attempts=1\n"));
  test::FileHolder holder(marker);
  // Without this the busy result below would not prove anything about the other program.
  ASSERT_TRUE(holder.holding());
  MarkerClaim claim;
  EXPECT_EQ(claim.Take(marker), ClaimResult::kBusy);
}

TEST(MarkerClaim, RewriteReplacesALongerTextWhole) {
  TempDir dir;
  const std::wstring marker = dir.Sub(L"r.pending");
  ASSERT_TRUE(WriteTestFile(marker, std::string(5000, 'x')));
  MarkerClaim claim;
  ASSERT_EQ(claim.Take(marker), ClaimResult::kClaimed);
  std::string text;
  ASSERT_TRUE(claim.ReadText(&text));
  EXPECT_EQ(text, std::string(4096, 'x'));  // only the head of a file this large
  // The new text is 11 bytes over a file of 5000, so the old tail has to be cut off as well.
  ASSERT_TRUE(claim.Rewrite("attempts=2\n"));
  // Reads from the start of the file again and replaces what the string held.
  ASSERT_TRUE(claim.ReadText(&text));
  EXPECT_EQ(text, "attempts=2\n");
  ASSERT_TRUE(claim.Rewrite("attempts=10\n"));
  claim.Release();
  EXPECT_EQ(ReadTestFile(marker), "attempts=10\n");
}

TEST(MarkerClaim, RenameKeepsTheClaim) {
  TempDir dir;
  const std::wstring marker = dir.Sub(L"r.pending");
  const std::wstring abandoned = dir.Sub(L"r.abandoned");
  ASSERT_TRUE(WriteTestFile(marker, "attempts=6\n"));
  MarkerClaim claim;
  ASSERT_EQ(claim.Take(marker), ClaimResult::kClaimed);
  ASSERT_TRUE(claim.RenameTo(abandoned));
  EXPECT_FALSE(Exists(marker));
  EXPECT_TRUE(Exists(abandoned));
  MarkerClaim other;
  // Busy under the new name shows that the claim went along with the file.
  EXPECT_EQ(other.Take(abandoned), ClaimResult::kBusy);
  claim.Release();
  EXPECT_EQ(ReadTestFile(abandoned), "attempts=6\n");
}

TEST(MarkerClaim, RemoveTakesTheMarkerAway) {
  TempDir dir;
  const std::wstring marker = dir.Sub(L"r.pending");
  ASSERT_TRUE(WriteTestFile(marker, "attempts=1\n"));
  MarkerClaim claim;
  ASSERT_EQ(claim.Take(marker), ClaimResult::kClaimed);
  EXPECT_TRUE(claim.Remove());
  // Removing the marker also ends the claim, with no Release needed.
  EXPECT_FALSE(claim.held());
  EXPECT_FALSE(Exists(marker));
}

TEST(WriteNewMarker, WritesOnlyWhereNoFileIs) {
  TempDir dir;
  const std::wstring marker = dir.Sub(L"r.pending");
  EXPECT_TRUE(WriteNewMarker(marker, "attempts=1\n"));
  EXPECT_EQ(ReadTestFile(marker), "attempts=1\n");
  EXPECT_FALSE(WriteNewMarker(marker, "attempts=9\n"));
  EXPECT_EQ(ReadTestFile(marker), "attempts=1\n");
  // A missing folder is a failure; it is not created.
  EXPECT_FALSE(WriteNewMarker(dir.Sub(L"no such folder\\r.pending"), "attempts=1\n"));
}

}  // namespace
}  // namespace reporter

/*
 * Exercises the exclusive claim on a marker file: Take opens it, the text is read, rewritten,
 * renamed or removed through the claim, and Release lets others in. The tests look from outside,
 * with a second claim or a plain read, to see what the holder blocks and what it leaves on disk.
 */
#include "store/marker_claim.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "temp_dir.h"
#include "test_process.h"

namespace reporter {
namespace {

using test::Exists;
using test::ReadTestFile;
using test::WriteTestFile;

class MarkerClaimTest : public ::testing::Test {
 protected:
  // A marker holding `text`, claimed by `claim_`.
  void ClaimMarker(const std::string& text) {
    ASSERT_TRUE(WriteTestFile(marker_, text));
    ASSERT_EQ(claim_.Take(marker_), ClaimResult::kClaimed);
    ASSERT_TRUE(claim_.held());
  }

  test::TempDir dir_;
  // Built from dir_, so dir_ must be declared before it. claim_ stays last, and is therefore
  // destroyed before dir_.
  const std::wstring marker_ = dir_.Sub(L"r.pending");
  MarkerClaim claim_;
};

TEST_F(MarkerClaimTest, OneHolderAtATime) {
  ClaimMarker("attempts=1\n");
  MarkerClaim second;
  EXPECT_EQ(second.Take(marker_), ClaimResult::kBusy);
  EXPECT_FALSE(second.held());
  // Not even a reader gets in while it is held.
  EXPECT_EQ(ReadTestFile(marker_), "");
  std::string peeked = "x";
  EXPECT_FALSE(PeekMarkerText(marker_, &peeked));
  claim_.Release();
  EXPECT_TRUE(PeekMarkerText(marker_, &peeked));
  EXPECT_EQ(peeked, "attempts=1\n");
  EXPECT_EQ(second.Take(marker_), ClaimResult::kClaimed);
  MarkerClaim missing;
  EXPECT_EQ(missing.Take(dir_.Sub(L"none.pending")), ClaimResult::kGone);
}

TEST_F(MarkerClaimTest, AMarkerHeldByAnotherProgramIsBusy) {
  ASSERT_TRUE(WriteTestFile(marker_, "attempts=1\n"));
  test::FileHolder holder(marker_);
  // Without this check a holder that failed to open the file would leave the marker free, and the
  // kBusy below would fail for the wrong reason.
  ASSERT_TRUE(holder.holding());
  EXPECT_EQ(claim_.Take(marker_), ClaimResult::kBusy);
}

TEST_F(MarkerClaimTest, RewriteReplacesALongerTextWhole) {
  ClaimMarker(std::string(5000, 'x'));
  std::string text;
  ASSERT_TRUE(claim_.ReadText(&text));
  EXPECT_EQ(text, std::string(4096, 'x'));  // only the head of a file this large
  // The new text has 11 characters. If the old length were kept, the next read would return those
  // followed by 4085 of the old 'x'.
  ASSERT_TRUE(claim_.Rewrite("attempts=2\n"));
  ASSERT_TRUE(claim_.ReadText(&text));
  EXPECT_EQ(text, "attempts=2\n");
  ASSERT_TRUE(claim_.Rewrite("attempts=10\n"));
  // Released first, because a held marker reads as "" from outside.
  claim_.Release();
  EXPECT_EQ(ReadTestFile(marker_), "attempts=10\n");
}

TEST_F(MarkerClaimTest, RenameKeepsTheClaim) {
  const std::wstring abandoned = dir_.Sub(L"r.abandoned");
  ClaimMarker("attempts=6\n");
  ASSERT_TRUE(claim_.RenameTo(abandoned));
  EXPECT_FALSE(Exists(marker_));
  EXPECT_TRUE(Exists(abandoned));
  // The claim follows the file to its new name, so no other holder can slip in between the rename
  // and the release.
  MarkerClaim other;
  EXPECT_EQ(other.Take(abandoned), ClaimResult::kBusy);
  claim_.Release();
  EXPECT_EQ(ReadTestFile(abandoned), "attempts=6\n");
}

TEST_F(MarkerClaimTest, RemoveTakesTheMarkerAway) {
  ClaimMarker("attempts=1\n");
  // Removing also ends the claim, so no Release is needed afterwards.
  EXPECT_TRUE(claim_.Remove());
  EXPECT_FALSE(claim_.held());
  EXPECT_FALSE(Exists(marker_));
}

TEST_F(MarkerClaimTest, ANewMarkerIsWrittenOnlyWhereNoFileIs) {
  EXPECT_TRUE(WriteNewMarker(marker_, "attempts=1\n"));
  EXPECT_EQ(ReadTestFile(marker_), "attempts=1\n");
  EXPECT_FALSE(WriteNewMarker(marker_, "attempts=9\n"));
  EXPECT_EQ(ReadTestFile(marker_), "attempts=1\n");
  EXPECT_FALSE(WriteNewMarker(dir_.Sub(L"no such folder\\r.pending"), "attempts=1\n"));
}

}  // namespace
}  // namespace reporter

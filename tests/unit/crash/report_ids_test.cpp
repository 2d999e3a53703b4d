/*
 * Pins the accepted form of a report id and the way a new id joins the earlier ones: it goes to
 * the front, an older copy of it and malformed entries drop out, and the tail is cut at
 * kKeptReportIds.
 */
#include "crash/report_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reporter {
namespace {

const std::wstring kA(32, L'a'), kB(32, L'b'), kC = L"0123456789abcdef0123456789abcdef";

TEST(IsReportId, ThirtyTwoLowerCaseHexDigits) {
  EXPECT_TRUE(IsReportId(kC));
  for (const std::wstring& text : {std::wstring(), std::wstring(31, L'a'), std::wstring(33, L'a'),
                                   std::wstring(32, L'A'), std::wstring(31, L'a') + L"g",
                                   std::wstring(L"{0123456789abcdef0123456789abcd}")}) {
    EXPECT_FALSE(IsReportId(text)) << std::string(text.begin(), text.end());
  }
}

TEST(WithNewestId, NewestFirstOnceAndAtMostTheBound) {
  EXPECT_EQ(WithNewestId({}, kA), std::vector<std::wstring>{kA});
  EXPECT_EQ(WithNewestId({kB, kA, kC}, kA), (std::vector<std::wstring>{kA, kB, kC}));
  EXPECT_EQ(WithNewestId({L"junk", kB, L""}, kA), (std::vector<std::wstring>{kA, kB}));
  std::vector<std::wstring> many;
  for (int i = 0; i < 12; ++i) many.push_back(std::wstring(31, L'0') + L"0123456789ab"[i]);
  const std::vector<std::wstring> kept = WithNewestId(many, kC);
  ASSERT_EQ(kept.size(), kKeptReportIds);
  EXPECT_EQ(kept[0], kC);
  EXPECT_EQ(kept[1], many[0]);
  // The new id takes one of the slots, so the last earlier id kept is at index kKeptReportIds - 2
  // of `many`.
  EXPECT_EQ(kept.back(), many[kKeptReportIds - 2]);
}

}  // namespace
}  // namespace reporter

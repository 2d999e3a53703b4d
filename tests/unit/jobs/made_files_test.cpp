/*
 * Checks that MadeFiles deletes the files added to it when it goes out of scope, and leaves the
 * others alone. The inner blocks are there to run its destructor before the disk is looked at.
 */
#include "jobs/made_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace reporter {
namespace {

using test::Exists;
using test::TempDir;
using test::WriteTestFile;

TEST(MadeFilesTest, RemovesWhatWasAddedAndNothingElse) {
  TempDir dir;
  for (const wchar_t* name : {L"a", L"b", L"c", L"d", L"kept"}) {
    ASSERT_TRUE(WriteTestFile(dir.Sub(name), "x"));
  }
  ASSERT_TRUE(::CreateDirectoryW(dir.Sub(L"full").c_str(), nullptr));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"full\\inner"), "x"));
  {
    MadeFiles made;
    made.Add(FilePath(dir.Sub(L"a")));
    made.Add(FilePath());                     // ignored, takes no slot
    made.Add(FilePath(dir.Sub(L"missing")));  // already gone: fine
    made.Add(FilePath(dir.Sub(L"b")));
    made.Add(FilePath(dir.Sub(L"c")));        // beyond the capacity
  }
  EXPECT_FALSE(Exists(dir.Sub(L"a")));
  EXPECT_FALSE(Exists(dir.Sub(L"b")));
  // The empty path took no slot, so b still fitted in; c came after the last slot was gone and
  // stays on disk.
  EXPECT_TRUE(Exists(dir.Sub(L"c")));
  EXPECT_TRUE(Exists(dir.Sub(L"d")));
  EXPECT_TRUE(Exists(dir.Sub(L"kept")));
  {
    MadeFiles made;
    made.Add(FilePath(dir.Sub(L"full")));  // never recursive
  }
  EXPECT_TRUE(Exists(dir.Sub(L"full\\inner")));
}

}  // namespace
}  // namespace reporter

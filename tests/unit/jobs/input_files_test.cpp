/*
 * Checks that two paths count as the same file when they lead to one existing object on disk,
 * however they are spelled, and not when either path is empty or leads nowhere. Both tests work on
 * real files in a TempDir, since the answer depends on the file system and not on the text of the
 * paths.
 */
#include "jobs/input_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace reporter {
namespace {

using test::TempDir;
using test::WriteTestFile;

TEST(IsSameExistingFileTest, ComparesIdentityNotSpelling) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"a.log"), "a"));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"b.log"), "a"));
  ASSERT_TRUE(::CreateDirectoryW(dir.Sub(L"sub").c_str(), nullptr));
  const FilePath a(dir.Sub(L"a.log"));

  EXPECT_TRUE(IsSameExistingFile(a, a));
  EXPECT_TRUE(IsSameExistingFile(a, FilePath(dir.Sub(L"A.LOG"))));
  EXPECT_TRUE(IsSameExistingFile(a, FilePath(dir.Sub(L"sub\\..\\a.log"))));
  EXPECT_TRUE(IsSameExistingFile(a, FilePath(dir.path() + L"/a.log")));
  EXPECT_TRUE(IsSameExistingFile(FilePath(dir.Sub(L"sub")), FilePath(dir.Sub(L"sub\\"))));

  EXPECT_FALSE(IsSameExistingFile(a, FilePath(dir.Sub(L"b.log"))));  // same content, other file
  EXPECT_FALSE(IsSameExistingFile(a, FilePath(dir.Sub(L"sub"))));
  EXPECT_FALSE(IsSameExistingFile(a, FilePath(dir.Sub(L"missing.log"))));
  // Equal text is not enough: a path that leads to nothing is not the same file even as itself.
  EXPECT_FALSE(IsSameExistingFile(FilePath(dir.Sub(L"missing.log")),
                                  FilePath(dir.Sub(L"missing.log"))));
  EXPECT_FALSE(IsSameExistingFile(a, FilePath()));
  EXPECT_FALSE(IsSameExistingFile(FilePath(), FilePath()));
}

TEST(IsSameExistingFileTest, SeesAFileHeldWithoutSharing) {
  TempDir dir;
  const std::wstring path = dir.Sub(L"held.log");
  ASSERT_TRUE(WriteTestFile(path, "held"));
  // Share mode 0 makes a later open for reading or writing fail with a sharing violation while
  // this handle lives, so the comparison has to manage without such access.
  HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(IsSameExistingFile(FilePath(path), FilePath(path)));
  ::CloseHandle(held);
}

}  // namespace
}  // namespace reporter

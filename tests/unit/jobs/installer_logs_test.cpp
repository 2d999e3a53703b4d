/*
 * Checks StageLogCopy, which copies a log to its own path plus .upload and records the copy in an
 * ArchiveEntryMap under the log's bare file name. A log that is refused or cannot be copied gives
 * an empty path and adds no entry, so the tests look at the returned path, the map and the files
 * on disk. The fixture gives each test a fresh folder with two logs of the same name, one of them
 * in a subfolder.
 */
#include "jobs/installer_logs.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace reporter {
namespace {

using test::Exists;
using test::ReadTestFile;
using test::TempDir;
using test::WriteTestFile;

class StageLogCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteTestFile(dir_.Sub(L"setup.log"), "setup"));
    ASSERT_TRUE(::CreateDirectoryW(dir_.Sub(L"other").c_str(), nullptr));
    ASSERT_TRUE(WriteTestFile(dir_.Sub(L"other\\setup.log"), "other setup"));
  }
  TempDir dir_;
  ArchiveEntryMap entries_;
};

TEST_F(StageLogCopyTest, CopiesBesideTheLogUnderItsOwnName) {
  const FilePath log(dir_.Sub(L"setup.log"));
  const FilePath copy = StageLogCopy(entries_, log);
  EXPECT_EQ(copy.Text(), dir_.Sub(L"setup.log.upload"));
  EXPECT_EQ(ReadTestFile(copy.Text()), "setup");
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_EQ(entries_.begin()->first, L"setup.log");
  EXPECT_EQ(entries_.begin()->second, copy);
  EXPECT_EQ(ReadTestFile(log.Text()), "setup");
}

TEST_F(StageLogCopyTest, SameNameReplacesTheEntryAndKeepsBothCopies) {
  const FilePath first = StageLogCopy(entries_, FilePath(dir_.Sub(L"setup.log")));
  const FilePath second = StageLogCopy(entries_, FilePath(dir_.Sub(L"other\\setup.log")));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // Each copy lies beside its own log, so the files do not collide; only the map key setup.log
  // does, and there the later call wins.
  EXPECT_NE(first, second);
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_EQ(entries_.at(L"setup.log"), second);
  EXPECT_TRUE(Exists(first.Text()));
}

TEST_F(StageLogCopyTest, OverwritesACopyLeftByAnEarlierRun) {
  // The old text is longer than the log, so a copy that wrote over its start without cutting the
  // rest would leave a tail and fail the comparison.
  ASSERT_TRUE(WriteTestFile(dir_.Sub(L"setup.log.upload"), "stale copy, longer than the log"));
  ASSERT_FALSE(StageLogCopy(entries_, FilePath(dir_.Sub(L"setup.log"))).empty());
  EXPECT_EQ(ReadTestFile(dir_.Sub(L"setup.log.upload")), "setup");
}

TEST_F(StageLogCopyTest, NeverCopiesOntoTheOtherLog) {
  ASSERT_TRUE(WriteTestFile(dir_.Sub(L"a"), "log a"));
  ASSERT_TRUE(WriteTestFile(dir_.Sub(L"a.upload"), "log a.upload"));
  // The copy of a would land on a.upload, the very log named by the third argument. The upper-case
  // spelling would slip past a plain text comparison, and the content check below shows that
  // nothing was written before the refusal.
  EXPECT_TRUE(StageLogCopy(entries_, FilePath(dir_.Sub(L"a")), FilePath(dir_.Sub(L"A.UPLOAD")))
                  .empty());
  EXPECT_TRUE(entries_.empty());
  EXPECT_EQ(ReadTestFile(dir_.Sub(L"a.upload")), "log a.upload");
}

struct RefusedRow {
  const char* name;
  std::wstring log;  // below the test folder; empty for the empty path
};

class StageLogCopyRefusedTest : public StageLogCopyTest,
                                public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(StageLogCopyRefusedTest, Row) {
  const RefusedRow& row = GetParam();
  const FilePath log = row.log.empty() ? FilePath() : FilePath(dir_.Sub(row.log));
  EXPECT_TRUE(StageLogCopy(entries_, log).empty());
  EXPECT_TRUE(entries_.empty());
  // The parent_reference row leads to the setup.log that exists, so a copy made by mistake would
  // show up here; for the folder row it would be other.upload.
  EXPECT_FALSE(Exists(dir_.Sub(L"setup.log.upload")));
  EXPECT_FALSE(Exists(dir_.Sub(L"other.upload")));
  EXPECT_EQ(ReadTestFile(dir_.Sub(L"setup.log")), "setup");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StageLogCopyRefusedTest,
    ::testing::Values(RefusedRow{"empty_path", L""},
                      RefusedRow{"missing", L"missing.log"},
                      RefusedRow{"folder", L"other"},
                      RefusedRow{"parent_reference", L"other\\..\\setup.log"},
                      RefusedRow{"wildcard", L"*.log"},
                      RefusedRow{"stream", L"setup.log:extra"}),
    [](const ::testing::TestParamInfo<RefusedRow>& info) { return std::string(info.param.name); });

TEST_F(StageLogCopyTest, LeavesOutALogHeldWithoutSharing) {
  const std::wstring path = dir_.Sub(L"setup.log");
  HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(StageLogCopy(entries_, FilePath(path)).empty());
  ::CloseHandle(held);
  // An entry is due only once the copy has succeeded, or the map would name a file that was never
  // made.
  EXPECT_TRUE(entries_.empty());
  EXPECT_EQ(ReadTestFile(path), "setup");
}

}  // namespace
}  // namespace reporter

/*
 * Exercises finding, making, listing and removing the dumps folders on real directories. Tests
 * that need the per-user place steer it by setting LOCALAPPDATA through a guard object that
 * restores it. Removal is tried on a folder being listed, one with an open file and one that does
 * not exist. For the first, the test and a hook on RemoveDirectoryW share a search handle, which
 * the hook closes at the first refusal.
 */
#include "store/dumps_folder.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "iat_hook.h"
#include "temp_dir.h"
#include "test_process.h"

namespace reporter {
namespace {

using test::Exists;
using test::TempDir;
using test::WriteTestFile;

TEST(DumpsFolderPath, LiesBesideTheExecutable) {
  std::wstring path;
  ASSERT_TRUE(DumpsFolderPath(&path));
  wchar_t module[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring expected(module, length);
  // Cuts before the last backslash, so C:\a\b.exe becomes C:\a.
  expected.resize(expected.rfind(L'\\'));
  EXPECT_EQ(path, expected + L"\\Dumps");
}

// LOCALAPPDATA of this process set for one test, and put back after it.
class LocalAppData {
 public:
  explicit LocalAppData(const wchar_t* value) {
    wchar_t old[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", old, MAX_PATH);
    // The call returns 0 when there is no value and the needed size when the buffer is too small;
    // only a length in between means that text was copied.
    had_ = length > 0 && length < MAX_PATH;
    if (had_) old_.assign(old, length);
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", value);
  }
  // A null pointer deletes the variable, which is how one that was unset before is restored.
  ~LocalAppData() { ::SetEnvironmentVariableW(L"LOCALAPPDATA", had_ ? old_.c_str() : nullptr); }

 private:
  bool had_ = false;
  std::wstring old_;
};

TEST(UserDumpsFolderPath, LiesInTheFolderLocalAppDataNames) {
  TempDir dir;
  {
    // The value ends in a backslash here, and the result must not contain it twice.
    LocalAppData set((dir.path() + L"\\").c_str());
    std::wstring path;
    ASSERT_TRUE(UserDumpsFolderPath(&path));
    EXPECT_EQ(path, dir.path() + L"\\ZarnBrowser\\Dumps");
  }
  // A relative value, or none, would put reports wherever a run starts:
  // the system's own folder for it stands in.
  std::wstring known;
  {
    LocalAppData unset(nullptr);
    ASSERT_TRUE(UserDumpsFolderPath(&known));
  }
  EXPECT_GE(known.size(), 3u);
  // Where this folder lies depends on the account, so only the drive part and the fixed tail are
  // checked. The tail has 18 characters: two backslashes and names of 11 and 5 letters.
  EXPECT_EQ(known.substr(1, 2), L":\\");
  EXPECT_EQ(known.substr(known.size() - 18), L"\\ZarnBrowser\\Dumps");
  LocalAppData relative(L"relative\\folder");
  std::wstring path;
  ASSERT_TRUE(UserDumpsFolderPath(&path));
  EXPECT_EQ(path, known);
}

TEST(MakeDumpsFolder, MakesTheUsersPlaceWithItsParentAndRefusesAFileInTheWay) {
  TempDir dir;
  const std::wstring dumps = dir.Sub(L"ZarnBrowser\\Dumps");
  EXPECT_TRUE(MakeDumpsFolder(dumps));
  EXPECT_TRUE(Exists(dumps));
  EXPECT_TRUE(MakeDumpsFolder(dumps));  // there already
  // No count can be -1, so a call that leaves the variable unwritten is noticed.
  int made = -1;
  EXPECT_TRUE(MakeDumpsFolder(dumps, &made));
  EXPECT_EQ(made, 0);
  ASSERT_TRUE(MakeDumpsFolder(dir.Sub(L"New\\Dumps"), &made));
  // The count covers the parent too: New and the Dumps folder in it were both missing.
  EXPECT_EQ(made, 2);
  RemoveMadeDumpsFolders(dir.Sub(L"New\\Dumps"), made);
  EXPECT_FALSE(Exists(dir.Sub(L"New")));
  // Only what the call made, and only while empty.
  ASSERT_TRUE(MakeDumpsFolder(dir.Sub(L"ZarnBrowser\\Other"), &made));
  EXPECT_EQ(made, 1);
  // Passes 2 although only one folder was made. Other goes, but its parent still holds Dumps and
  // therefore stays.
  RemoveMadeDumpsFolders(dir.Sub(L"ZarnBrowser\\Other"), 2);
  EXPECT_TRUE(Exists(dumps));
  EXPECT_FALSE(Exists(dir.Sub(L"ZarnBrowser\\Other")));
  // A file stands in for the folder itself here, and for its parent in the next case.
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"Dumps"), "not a folder"));
  EXPECT_FALSE(MakeDumpsFolder(dir.Sub(L"Dumps")));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"Other"), "not a folder"));
  EXPECT_FALSE(MakeDumpsFolder(dir.Sub(L"Other\\Dumps")));
}

TEST(ExistingDumpsFolders, BothPlacesThatExistTheFirstFirst) {
  TempDir dir;
  LocalAppData set(dir.path().c_str());
  std::wstring beside;
  ASSERT_TRUE(DumpsFolderPath(&beside));
  // A folder beside the test program is outside the test's control, so the expected counts depend
  // on whether there is one.
  const bool beside_exists = Exists(beside);
  const std::vector<std::wstring> none = ExistingDumpsFolders();
  EXPECT_EQ(none.size(), beside_exists ? 1u : 0u);
  ASSERT_TRUE(MakeDumpsFolder(dir.Sub(L"ZarnBrowser\\Dumps")));
  const std::vector<std::wstring> places = ExistingDumpsFolders();
  ASSERT_EQ(places.size(), beside_exists ? 2u : 1u);
  // The per-user place comes last, so this holds with one entry or with two.
  EXPECT_EQ(places.back(), dir.Sub(L"ZarnBrowser\\Dumps"));
  if (beside_exists) {
    EXPECT_EQ(places.front(), beside);
  }
}

// Search handle the hook has to close. Null means there is nothing to close, which keeps the hook
// and the test from closing it twice.
HANDLE g_listing = nullptr;

BOOL WINAPI RemovalThatEndsTheListing(const wchar_t* path) {
  const auto original = test::CallOriginal<decltype(&RemovalThatEndsTheListing)>("RemoveDirectoryW");
  const BOOL removed = original(path);
  // Taken before FindClose can change it and set again at the end, so the caller sees why the
  // removal was refused.
  const DWORD error = ::GetLastError();
  if (!removed && g_listing) {
    ::FindClose(g_listing);
    g_listing = nullptr;
  }
  ::SetLastError(error);
  return removed;
}

TEST(RemoveReportFolder, AFolderBeingListedGoesOnceTheListingEnds) {
  TempDir dir;
  const std::wstring folder = dir.Sub(L"report");
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
  WIN32_FIND_DATAW data;
  HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // The probe of a Wine gap (tests/wine-gaps.md): Windows lets a folder go
  // while another handle lists it; Wine refuses it until the listing ends.
  const BOOL removed_at_once = ::RemoveDirectoryW(folder.c_str());
  // Read at once, before the printing below can change it.
  const DWORD error = ::GetLastError();
  if (!removed_at_once) {
    std::printf("known Wine gap: a folder being listed is not removed (error %lu)\n",
                static_cast<unsigned long>(error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  // The listing ends right after the first refused removal, as another
  // program's would, in its own time, while the removal waits to try again.
  g_listing = search;
  // Installed after the probe, so that the listing is still open when RemoveReportFolder makes its
  // first attempt.
  ASSERT_TRUE(test::HookImport("kernel32.dll", "RemoveDirectoryW",
                               reinterpret_cast<void*>(&RemovalThatEndsTheListing)));
  const bool removed = RemoveReportFolder(folder);
  // Undone before dir goes out of scope, so its cleanup does not run through the hook.
  test::HookImport("kernel32.dll", "RemoveDirectoryW", test::OriginalImport("RemoveDirectoryW"));
  // Still open if no removal was refused, in which case the hook never closed it.
  if (g_listing) ::FindClose(g_listing);
  g_listing = nullptr;
  EXPECT_TRUE(removed);
  EXPECT_FALSE(Exists(folder));
}

TEST(RemoveReportFolder, AFolderWithAFileHeldOpenStays) {
  TempDir dir;
  const std::wstring folder = dir.Sub(L"report");
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(WriteTestFile(folder + L"\\Process.dmp", "dump"));
  test::FileHolder holder(folder + L"\\Process.dmp");
  ASSERT_TRUE(holder.holding());
  EXPECT_FALSE(RemoveReportFolder(folder));
  // A refused removal must leave the dump in place, not just report failure.
  EXPECT_TRUE(Exists(folder + L"\\Process.dmp"));
}

TEST(RemoveReportFolder, AMissingFolderCountsAsRemoved) {
  TempDir dir;
  // What counts is that the folder is gone afterwards, so there being nothing to remove is a
  // success.
  EXPECT_TRUE(RemoveReportFolder(dir.Sub(L"none")));
}

}  // namespace
}  // namespace reporter

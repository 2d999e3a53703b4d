#include "store/dumps_folder.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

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
  expected.resize(expected.rfind(L'\\'));
  EXPECT_EQ(path, expected + L"\\Dumps");
}

HANDLE g_listing = nullptr;

BOOL WINAPI RemovalThatEndsTheListing(const wchar_t* path) {
  const auto original = test::CallOriginal<decltype(&RemovalThatEndsTheListing)>("RemoveDirectoryW");
  const BOOL removed = original(path);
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
  const DWORD error = ::GetLastError();
  if (!removed_at_once) {
    std::printf("known Wine gap: a folder being listed is not removed (error %lu)\n",
                static_cast<unsigned long>(error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  // The listing ends right after the first refused removal, as another
  // program's would, in its own time, while the removal waits to try again.
  g_listing = search;
  ASSERT_TRUE(test::HookImport("kernel32.dll", "RemoveDirectoryW",
                               reinterpret_cast<void*>(&RemovalThatEndsTheListing)));
  const bool removed = RemoveReportFolder(folder);
  test::HookImport("kernel32.dll", "RemoveDirectoryW", test::OriginalImport("RemoveDirectoryW"));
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
  EXPECT_TRUE(Exists(folder + L"\\Process.dmp"));
}

TEST(RemoveReportFolder, AMissingFolderCountsAsRemoved) {
  TempDir dir;
  EXPECT_TRUE(RemoveReportFolder(dir.Sub(L"none")));
}

}  // namespace
}  // namespace reporter

/*
 * Compares the folder reported for the running program with one cut from the module path by the
 * test itself, with ample room and with too little.
 */
#include "platform/executable_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace reporter {
namespace {

std::wstring OwnPath() {
  wchar_t buffer[MAX_PATH + 1] = {};
  // A cut path gives back the full buffer size as its length, so a length below MAX_PATH means the
  // path is whole.
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, static_cast<DWORD>(MAX_PATH));
  return std::wstring(buffer, length);
}

TEST(ExecutableFolder, TheModulePathUpToItsLastBackslash) {
  const std::wstring path = OwnPath();
  std::wstring folder = L"stale";
  ASSERT_TRUE(ExecutableFolder(&folder));
  EXPECT_EQ(folder, path.substr(0, path.rfind(L'\\')));
  // The remainder starts with the backslash, so the folder must come without one, and the test
  // program must keep this name.
  EXPECT_EQ(path.compare(folder.size(), std::wstring::npos, L"\\platform_tests.exe"), 0);
}

TEST(ExecutableFolder, APathThatDoesNotFitIsRefusedNotCut) {
  const std::wstring path = OwnPath();
  std::wstring folder = L"untouched";
  EXPECT_FALSE(ExecutableFolder(&folder, path.size()));  // no room for the terminator
  EXPECT_FALSE(ExecutableFolder(&folder, 8));
  EXPECT_FALSE(ExecutableFolder(&folder, 0));
  EXPECT_EQ(folder, L"untouched");
  EXPECT_TRUE(ExecutableFolder(&folder, path.size() + 1));
  EXPECT_EQ(folder, path.substr(0, path.rfind(L'\\')));
}

}  // namespace
}  // namespace reporter

// A throwaway "Dumps" for the tests of kept reports: report groups made
// part by part, with the ages and marker texts a test needs, and a listing
// of what is left, read without the code under test.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace reporter::test {

// 2024-02-29T12:34:56Z
constexpr int64_t kFixtureNow = 1709210096;
constexpr int64_t kDay = 86400;
// kFixtureNow, and a day and a week before it, as a marker writes them.
constexpr char kNow[] = "2024-02-29T12:34:56Z";
constexpr char kDayAgo[] = "2024-02-28T12:34:56Z";
constexpr char kWeekAgo[] = "2024-02-22T12:34:56Z";

// A marker's text as the program writes it.
inline std::string MarkerText(uint32_t attempts, const char* first, const char* last) {
  return "attempts=" + std::to_string(attempts) + "\nfirst=" + first + "\nlast=" + last + "\n";
}

class DumpsFixture {
 public:
  const std::wstring& path() const { return dir_.path(); }
  std::wstring Entry(const std::wstring& name) const { return dir_.Sub(name); }

  // browser_renderer_1.0_machine_<32 hex digits from n>_0
  static std::wstring ReportName(unsigned n) {
    wchar_t guid[33];
    swprintf(guid, 33, L"%08x%08x%08x%08x", n, n, n, n);
    return L"browser_renderer_1.0_machine_" + std::wstring(guid) + L"_0";
  }

  // A report as the crash job leaves one: its folder with a dump and the
  // archive beside it, last written `age` (seconds since 1970).
  void AddReport(const std::wstring& name, int64_t age, const std::string& archive = "PK archive",
                 bool folder = true) {
    if (folder) {
      ASSERT_TRUE(::CreateDirectoryW(Entry(name).c_str(), nullptr));
      ASSERT_TRUE(WriteTestFile(Entry(name) + L"\\Process.dmp", "MDMP dump"));
      SetAge(Entry(name), age);
    }
    ASSERT_TRUE(WriteTestFile(Entry(name + L".zip"), archive));
    SetAge(Entry(name + L".zip"), age);
  }

  void AddFile(const std::wstring& name, const std::string& bytes) {
    ASSERT_TRUE(WriteTestFile(Entry(name), bytes));
  }

  void Mark(const std::wstring& name, const std::string& text) {
    ASSERT_TRUE(WriteTestFile(Entry(name + L".pending"), text));
  }

  std::string Marker(const std::wstring& name) const {
    return ReadTestFile(Entry(name + L".pending"));
  }

  static void SetAge(const std::wstring& path, int64_t seconds) {
    HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const uint64_t units = (static_cast<uint64_t>(seconds) + 11644473600ull) * 10000000ull;
    FILETIME time{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
    EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, &time));
    ::CloseHandle(file);
  }

  // The names in the folder, sorted.
  std::vector<std::wstring> Entries() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE search = ::FindFirstFileW((path() + L"\\*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = data.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (::FindNextFileW(search, &data));
    ::FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TempDir dir_;
};

}  // namespace reporter::test

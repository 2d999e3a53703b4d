// What the crash job removes of the browser's Running record, by the table
// the crash client's own test reads too (tests/data/running_values.tsv).
#include "crash/running_record.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "case_table.h"
#include "registry_fixture.h"

namespace reporter {
namespace {

using test::CaseRow;

constexpr wchar_t kRunningKey[] = L"SOFTWARE\\ZarnBrowser\\Running";
// The open, create and delete calls below take this same view, so that they meet on one key
// whichever width the test is built for.
constexpr REGSAM kView = KEY_WOW64_32KEY;

// Puts the process id in place of the first "{pid}", whose length is the 5 below: with 4242,
// "x-{pid}" becomes "x-4242". Text without the placeholder comes back unchanged.
std::wstring WithPid(std::wstring text, int32_t pid) {
  const size_t at = text.find(L"{pid}");
  if (at != std::wstring::npos) text.replace(at, 5, std::to_wstring(pid));
  return text;
}

// A missing key counts as a missing value, so a false answer does not tell the two apart.
bool HasValue(const std::wstring& name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunningKey, 0, KEY_QUERY_VALUE | kView, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool found = ::RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) ==
                     ERROR_SUCCESS;
  ::RegCloseKey(key);
  return found;
}

bool KeyExists() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunningKey, 0, KEY_QUERY_VALUE | kView, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

void Write(const std::wstring& name) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRunningKey, 0, nullptr, 0,
                              KEY_SET_VALUE | kView, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // HasValue asks only whether the name is there, so the checks do not depend on this number.
  const ULONGLONG stamp = 1;
  ::RegSetValueExW(key, name.c_str(), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&stamp),
                   sizeof(stamp));
  ::RegCloseKey(key);
}

class RunningRecordCaseTest : public ::testing::TestWithParam<CaseRow> {};

TEST_P(RunningRecordCaseTest, Row) {
  const std::vector<std::wstring>& fields = GetParam().fields;
  ASSERT_EQ(fields.size(), 4u);
  // Held to the end of the test body, as the rows all work on the same key of the current user.
  test::RegistryTestLock lock;
  ::RegDeleteKeyExW(HKEY_CURRENT_USER, kRunningKey, kView, 0);
  constexpr int32_t kPid = 4242;
  const std::wstring written = WithPid(fields[2], kPid);
  const std::wstring other = L"other-1";
  Write(written);
  Write(other);
  ClearRunningRecord(fields[1], kPid);
  // An asterisk in the table means that the whole key must go, although a second value was written
  // beside the first. Otherwise the field names the one value that must go.
  if (fields[3] == L"*") {
    EXPECT_FALSE(KeyExists());
  } else {
    EXPECT_FALSE(HasValue(WithPid(fields[3], kPid)));
    EXPECT_TRUE(HasValue(other));  // another process's record stays
  }
  ::RegDeleteKeyExW(HKEY_CURRENT_USER, kRunningKey, kView, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RunningRecordCaseTest,
                         ::testing::ValuesIn(test::ReadCaseTable("running_values.tsv")),
                         [](const ::testing::TestParamInfo<CaseRow>& info) { return info.param.name; });

}  // namespace
}  // namespace reporter

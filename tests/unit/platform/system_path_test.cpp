#include "platform/system_path.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace reporter {
namespace {

using test::TempDir;

const std::wstring kLong = L"\\\\?\\";

std::wstring Repeat(wchar_t unit, size_t count) { return std::wstring(count, unit); }

struct FormRow {
  const char* name;
  std::wstring given;
  std::wstring expected;
};

class SystemPathForm : public ::testing::TestWithParam<FormRow> {};

TEST_P(SystemPathForm, Row) {
  EXPECT_EQ(SystemPath(GetParam().given).text(), GetParam().expected);
}

const std::wstring kDeep = L"C:\\" + Repeat(L'd', 200) + L"\\" + Repeat(L'e', 60);

INSTANTIATE_TEST_SUITE_P(
    Table, SystemPathForm,
    ::testing::Values(
        // Short enough: passed on exactly as given, separators and all.
        FormRow{"short_absolute", L"C:\\dir/x.log", L"C:\\dir/x.log"},
        FormRow{"short_with_dots", L"C:\\a\\..\\b\\.\\c", L"C:\\a\\..\\b\\.\\c"},
        FormRow{"empty", L"", L""},
        // Long: the full path the system would make, in the long form.
        FormRow{"long_absolute", kDeep, kLong + kDeep},
        FormRow{"long_separators_and_dots", L"C:/" + Repeat(L'd', 200) + L"/x/../" + Repeat(L'e', 60),
                kLong + kDeep},
        FormRow{"long_unc", L"\\\\srv\\share\\" + Repeat(L'u', 250),
                L"\\\\?\\UNC\\srv\\share\\" + Repeat(L'u', 250)},
        // Already in a form the system takes as it is.
        FormRow{"long_form_given", kLong + L"C:\\x", kLong + L"C:\\x"},
        FormRow{"device_given", L"\\\\.\\pipe\\" + Repeat(L'p', 300),
                L"\\\\.\\pipe\\" + Repeat(L'p', 300)},
        // The system reads a text up to its first NUL.
        FormRow{"cut_at_nul", std::wstring(L"C:\\a\0b", 6), L"C:\\a"},
        // Longer than the system's path strings hold: nothing to hand over.
        FormRow{"past_the_longest", L"C:\\" + Repeat(L'x', 32765), L""},
        FormRow{"long_form_past_the_longest", kLong + L"C:\\" + Repeat(L'x', 32761), L""}),
    [](const ::testing::TestParamInfo<FormRow>& info) { return std::string(info.param.name); });

TEST(SystemPath, LongestTextThatFitsIsKept) {
  const std::wstring fits = kLong + L"C:\\" + Repeat(L'x', 32760);
  ASSERT_EQ(fits.size(), 32767u);
  EXPECT_EQ(SystemPath(fits).text(), fits);
}

// A short relative name in a deep current folder is a long path to the
// system: it goes as the full path.
TEST(SystemPath, RelativeNameInADeepFolder) {
  TempDir dir;
  std::wstring deep = dir.path();
  while (deep.size() < 300) {
    deep += L"\\" + Repeat(L'f', 60);
    ASSERT_TRUE(::CreateDirectoryW((kLong + deep).c_str(), nullptr));
  }
  wchar_t before[MAX_PATH + 1] = {};
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, before), 0u);
  if (!::SetCurrentDirectoryW((kLong + deep).c_str())) {
    GTEST_SKIP() << "the system keeps the current folder within the classic limit";
  }
  const std::wstring seen = SystemPath(L"x.log").text();
  ::SetCurrentDirectoryW(before);
  EXPECT_EQ(seen, kLong + deep + L"\\x.log");
}

// The platform itself, handed a text longer than its path strings hold.
// Windows refuses it; Wine 8.0 cuts it to its length modulo 32,768 units
// (tests/wine-gaps.md), here to the test's own folder, which is why
// SystemPath never hands such a text over.
TEST(SystemPath, PlatformGivenATextPastTheLongest) {
  TempDir dir;
  const std::wstring past = kLong + dir.path() + L"\\" + Repeat(L'x', 32767);
  const DWORD attributes = ::GetFileAttributesW(past.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    EXPECT_NE(::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    return;
  }
  EXPECT_EQ(attributes, ::GetFileAttributesW(dir.path().c_str()))
      << "the platform answered for some other path";
  EXPECT_EQ(SystemPath(past).text(), L"");
}

}  // namespace
}  // namespace reporter

/*
 * Checks that an environment variable is read whole, and as an empty string once it is unset, and
 * that a path counts as absolute only with a drive letter plus separator or a server name after
 * two backslashes.
 */
#include "platform/environment.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/file_path.h"

namespace reporter {
namespace {

TEST(EnvironmentValue, SetUnsetEmptyAndLong) {
  const wchar_t kName[] = L"ZR_ENVIRONMENT_TEST";
  ASSERT_TRUE(::SetEnvironmentVariableW(kName, L"C:\\x"));
  EXPECT_EQ(EnvironmentValue(kName), L"C:\\x");
  // Past the first guess of MAX_PATH units: read whole all the same.
  const std::wstring long_value(5000, L'v');
  ASSERT_TRUE(::SetEnvironmentVariableW(kName, long_value.c_str()));
  EXPECT_EQ(EnvironmentValue(kName), long_value);
  // A null value deletes the variable, so the next read sees an unset name and nothing is left
  // behind in the process environment.
  ASSERT_TRUE(::SetEnvironmentVariableW(kName, nullptr));
  EXPECT_EQ(EnvironmentValue(kName), L"");
}

struct AbsoluteRow {
  const char* name;
  const wchar_t* path;
  bool absolute;
};

class IsAbsolutePathTest : public ::testing::TestWithParam<AbsoluteRow> {};

TEST_P(IsAbsolutePathTest, Row) { EXPECT_EQ(IsAbsolutePath(GetParam().path), GetParam().absolute); }

// The colon alone is not enough: C:Users depends on the current folder of drive C, and \Users on
// the current drive. The row names become test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, IsAbsolutePathTest,
    ::testing::Values(AbsoluteRow{"drive", L"C:\\Users", true},
                      AbsoluteRow{"drive_forward_slash", L"d:/data", true},
                      AbsoluteRow{"drive_root", L"C:\\", true},
                      AbsoluteRow{"server_share", L"\\\\server\\share", true},
                      AbsoluteRow{"drive_relative", L"C:Users", false},
                      AbsoluteRow{"relative", L"Users\\me", false},
                      AbsoluteRow{"rooted_without_drive", L"\\Users", false},
                      AbsoluteRow{"three_backslashes", L"\\\\\\x", false},
                      AbsoluteRow{"digit_drive", L"1:\\x", false},
                      AbsoluteRow{"empty", L"", false}),
    [](const ::testing::TestParamInfo<AbsoluteRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reporter

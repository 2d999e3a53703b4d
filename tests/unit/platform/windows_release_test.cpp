/*
 * Checks how a version number maps to an ordered class, and how the process-wide release record is
 * made. The mapping is tested by table; the record is compared with what GetVersionExW reports and
 * has to be the same object on repeated calls. Because a record stays once made, the tests of its
 * first creation run in a child process through EXPECT_EXIT and report by exit status.
 */
#include "platform/windows_release.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "iat_hook.h"
#include "racing_calls.h"

namespace reporter {
namespace {

struct ReleaseRow {
  const char* name;
  unsigned major, minor, build;
  VersionClass expected;
};

class ClassifyReleaseTest : public ::testing::TestWithParam<ReleaseRow> {};

TEST_P(ClassifyReleaseTest, Row) {
  const ReleaseRow& row = GetParam();
  EXPECT_EQ(ClassifyRelease(row.major, row.minor, row.build), row.expected);
}

// The build number splits 10.0: 10585 is still kWin10, while 10586 and 22631 are kWin10Th2. An
// unknown minor number takes the highest class of its major, so 6.4 gives kWin8_1 and 5.7 gives
// kServer2003, but 10.1 gives plain kWin10. Major 7 counts as kNewer although it is below 10.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyReleaseTest,
    ::testing::Values(
        ReleaseRow{"zero_record", 0, 0, 0, VersionClass::kPreXP},
        ReleaseRow{"nt4", 4, 0, 1381, VersionClass::kPreXP},
        ReleaseRow{"win2000", 5, 0, 2195, VersionClass::kPreXP},
        ReleaseRow{"xp", 5, 1, 2600, VersionClass::kXP},
        ReleaseRow{"server2003", 5, 2, 3790, VersionClass::kServer2003},
        ReleaseRow{"other_5x", 5, 7, 0, VersionClass::kServer2003},
        ReleaseRow{"vista", 6, 0, 6002, VersionClass::kVista},
        ReleaseRow{"win7", 6, 1, 7601, VersionClass::kWin7},
        ReleaseRow{"win8", 6, 2, 9200, VersionClass::kWin8},
        ReleaseRow{"win8_1", 6, 3, 9600, VersionClass::kWin8_1},
        ReleaseRow{"six_four", 6, 4, 0, VersionClass::kWin8_1},
        ReleaseRow{"six_max", 6, 0xFFFFFFFFu, 0, VersionClass::kWin8_1},
        ReleaseRow{"win10_1507", 10, 0, 10240, VersionClass::kWin10},
        ReleaseRow{"win10_before_th2", 10, 0, 10585, VersionClass::kWin10},
        ReleaseRow{"win10_th2", 10, 0, 10586, VersionClass::kWin10Th2},
        ReleaseRow{"win11", 10, 0, 22631, VersionClass::kWin10Th2},
        ReleaseRow{"ten_one", 10, 1, 0, VersionClass::kWin10},
        ReleaseRow{"seven_zero", 7, 0, 0, VersionClass::kNewer},
        ReleaseRow{"eleven", 11, 0, 0, VersionClass::kNewer},
        ReleaseRow{"huge_major", 0xFFFFFFFFu, 0, 0, VersionClass::kNewer}),
    [](const ::testing::TestParamInfo<ReleaseRow>& info) { return std::string(info.param.name); });

TEST(VersionClass, OrderedByNumber) {
  EXPECT_LT(VersionClass::kVista, VersionClass::kWin7);
  EXPECT_GE(VersionClass::kWin10, VersionClass::kWin7);
  // Pins the number itself: a class inserted ahead of kNewer without explicit values would shift
  // it and fail here.
  EXPECT_EQ(static_cast<int>(VersionClass::kNewer), 9);
}

TEST(WindowsRelease, CurrentMatchesTheReportedVersion) {
  OSVERSIONINFOEXW info = {};
  // GetVersionExW refuses a structure whose size is not set. The size also tells it that the
  // longer form is passed, which is what makes the cast below work.
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)));
  // Both sides rest on the same system call, so a compatibility setting that makes Windows report
  // an older version affects them alike.
  EXPECT_EQ(WindowsRelease::Current().ReleaseClass(),
            ClassifyRelease(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber));
  EXPECT_EQ(&WindowsRelease::Current(), &WindowsRelease::Current());
}

// In a fresh process, so the record is made while the count runs.
int g_version_queries = 0;
// Passes the query on, so the record holds real values. A plain counter is enough, as the test
// below makes its calls from one thread.
BOOL WINAPI CountingGetVersionExW(OSVERSIONINFOW* info) {
  ++g_version_queries;
  return test::CallOriginal<decltype(&CountingGetVersionExW)>("GetVersionExW")(info);
}

// The hook goes in before the first call of Current, or the single query would be missed. Exit
// status 3 means the hook failed, 1 that the records differ or the count is not 1.
TEST(WindowsReleaseDeathTest, VersionIsAskedOncePerProcess) {
  EXPECT_EXIT(
      {
        if (!test::HookImport("kernel32.dll", "GetVersionExW",
                              reinterpret_cast<void*>(&CountingGetVersionExW))) {
          std::exit(3);
        }
        const WindowsRelease* first = &WindowsRelease::Current();
        const WindowsRelease* second = &WindowsRelease::Current();
        std::exit(first == second && g_version_queries == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Exit status 0 when racing first callers all got the one published record.
int RaceForTheRecord() {
  const std::vector<const WindowsRelease*> seen =
      test::RaceCalls(12, [] { return &WindowsRelease::Current(); });
  // Status 1 means the callers saw different records; 2 means a later call returns another record
  // than the one they shared.
  if (!test::AllTheSame(seen)) return 1;
  return &WindowsRelease::Current() == seen[0] ? 0 : 2;
}

TEST(WindowsReleaseDeathTest, RacingFirstCallersShareOneRecord) {
  // The race is started inside the statement so that it runs in the child; in the parent, an
  // earlier test may already have made the record.
  EXPECT_EXIT(std::exit(RaceForTheRecord()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace reporter

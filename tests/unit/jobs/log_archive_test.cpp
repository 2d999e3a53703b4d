/*
 * Checks how the path of a log archive is put together: the folder, then browser, type, version,
 * machine id, GUID and kind joined by underscores, with nover for an empty version.
 * ComposeLogArchivePath takes the GUID as an argument, so its rows compare whole strings;
 * NewLogArchivePath draws one itself, so its test checks the fixed parts and the shape of the
 * GUID.
 */
#include "jobs/log_archive.h"

#include <gtest/gtest.h>

#include <string>

namespace reporter {
namespace {

const wchar_t kGuid[] = L"00112233445566778899aabbccddeeff";

struct NameRow {
  const char* name;
  std::wstring folder;
  std::wstring type;
  std::wstring version;
  std::wstring machine_id;
  int32_t kind;
  std::wstring expected;
};

class LogArchivePathTest : public ::testing::TestWithParam<NameRow> {};

TEST_P(LogArchivePathTest, Row) {
  const NameRow& row = GetParam();
  EXPECT_EQ(ComposeLogArchivePath(FilePath(row.folder), row.type, row.version, row.machine_id,
                                  kGuid, row.kind),
            row.expected);
}

// Units with a meaning in Windows paths become one underscore each, so a version or id cannot add
// a folder level: ..\..\x turns into .._.._x, dots kept. In wildcards_and_streams the eight
// replaced units and the separators around them make ten underscores in a row. An empty machine id
// keeps both its separators. The folder goes in as given, so a drive root ends up with two
// backslashes.
INSTANTIATE_TEST_SUITE_P(
    Table, LogArchivePathTest,
    ::testing::Values(
        NameRow{"wifi", L"C:\\logs", L"freewifi", L"1.2.3", L"001a2b3c4d5e", 6,
                L"C:\\logs\\browser_freewifi_1.2.3_001a2b3c4d5e_"
                L"00112233445566778899aabbccddeeff_6.zip"},
        NameRow{"installer", L"C:\\logs", L"vantle", L"1.2.3", L"id", 7,
                L"C:\\logs\\browser_vantle_1.2.3_id_00112233445566778899aabbccddeeff_7.zip"},
        NameRow{"no_version", L"C:\\logs", L"vantle", L"", L"id", 7,
                L"C:\\logs\\browser_vantle_nover_id_00112233445566778899aabbccddeeff_7.zip"},
        NameRow{"no_machine_id", L"C:\\logs", L"freewifi", L"9", L"", 6,
                L"C:\\logs\\browser_freewifi_9__00112233445566778899aabbccddeeff_6.zip"},
        NameRow{"drive_root", L"C:\\", L"freewifi", L"9", L"id", 6,
                L"C:\\\\browser_freewifi_9_id_00112233445566778899aabbccddeeff_6.zip"},
        NameRow{"current_folder", L".", L"freewifi", L"9", L"id", 6,
                L".\\browser_freewifi_9_id_00112233445566778899aabbccddeeff_6.zip"},
        NameRow{"version_climbing_out", L"C:\\logs", L"freewifi", L"..\\..\\x", L"id", 6,
                L"C:\\logs\\browser_freewifi_.._.._x_id_00112233445566778899aabbccddeeff_6.zip"},
        NameRow{"wildcards_and_streams", L"C:\\logs", L"vantle", L"*?:<>|\"/", L"a\\b",
                7, L"C:\\logs\\browser_vantle__________a_b_00112233445566778899aabbccddeeff_7.zip"},
        NameRow{"non_ascii_kept", L"C:\\logs", L"vantle", L"v\u00e9", L"\u4e2d", 7,
                L"C:\\logs\\browser_vantle_v\u00e9_\u4e2d_00112233445566778899aabbccddeeff_7.zip"}),
    [](const ::testing::TestParamInfo<NameRow>& info) { return std::string(info.param.name); });

TEST(LogArchivePathTest, NewPathsDrawFreshGuids) {
  std::wstring first = NewLogArchivePath(FilePath(L"C:\\logs"), L"freewifi", L"", 6);
  std::wstring second = NewLogArchivePath(FilePath(L"C:\\logs"), L"freewifi", L"", 6);
  // The arguments are the same, so it is the GUID that has to make the paths differ.
  EXPECT_NE(first, second);
  const std::wstring prefix = L"C:\\logs\\browser_freewifi_nover_";
  ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << "got " << first.size();
  // The machine id is not passed in, so its length is unknown here and the GUID is found from the
  // end: 1 + 32 + 6 = 39 units.
  const std::wstring tail = first.substr(first.size() - 39);  // "_" guid "_6.zip"
  EXPECT_EQ(tail.substr(33), L"_6.zip");
  for (wchar_t unit : tail.substr(1, 32)) {
    EXPECT_TRUE((unit >= L'0' && unit <= L'9') || (unit >= L'a' && unit <= L'f'));
  }
}

}  // namespace
}  // namespace reporter

#include "crash/report_job.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::Exists;
using test::ReadTestFile;
using test::TempDir;
using test::WriteTestFile;

ReportSwitches SwitchesOf(const std::vector<std::wstring>& arguments) {
  std::vector<std::wstring> list = {L"reporter.exe"};
  list.insert(list.end(), arguments.begin(), arguments.end());
  CommandLine command_line;
  command_line.ParseList(list);
  return ReadReportSwitches(command_line);
}

// --- switches ----------------------------------------------------------------

TEST(ReadReportSwitches, DefaultsWhenAbsentOrEmpty) {
  for (const auto& arguments : {std::vector<std::wstring>{},
                                std::vector<std::wstring>{L"--process-type=", L"--version",
                                                          L"--shutdown=", L"--pid="}}) {
    const ReportSwitches switches = SwitchesOf(arguments);
    EXPECT_EQ(switches.process_type, L"browser");
    EXPECT_EQ(switches.version, L"nover");
    EXPECT_EQ(switches.shutdown, L"0");
    EXPECT_EQ(switches.pid, 0);
    EXPECT_EQ(switches.tid, 0);
    EXPECT_EQ(switches.exception_pointers, 0u);
    EXPECT_TRUE(switches.stats_url.empty());
    EXPECT_TRUE(switches.dump_file.empty());
    EXPECT_TRUE(switches.log_file.empty());
    EXPECT_TRUE(switches.event.empty());
    EXPECT_TRUE(switches.browser_info.empty());
    EXPECT_FALSE(switches.full_dump);
    EXPECT_FALSE(switches.no_upload);
  }
}

TEST(ReadReportSwitches, ValuesAsTheJobReadsThem) {
  const ReportSwitches switches = SwitchesOf(
      {L"--stats-url=http://h/s", L"--process-type=renderer", L"--version=1.2", L"--shutdown=00",
       L"--pid=12abc", L"--tid=-7", L"--exptr=3000000000", L"--browser-info=caf\u00e9",
       L"--dump-file=C:\\b\\x.dmp", L"--log-file=C:\\b\\debug.log", L"--fulldump",
       L"--event=zr-ev", L"--no-upload="});
  EXPECT_EQ(switches.stats_url, L"http://h/s");
  EXPECT_EQ(switches.process_type, L"renderer");
  EXPECT_EQ(switches.version, L"1.2");
  EXPECT_EQ(switches.shutdown, L"00");
  EXPECT_EQ(switches.pid, 12);  // the digits before the fault
  EXPECT_EQ(switches.tid, -7);
  EXPECT_EQ(switches.exception_pointers, 3000000000u);
  EXPECT_EQ(switches.browser_info, "");  // not ASCII
  EXPECT_EQ(switches.dump_file, L"C:\\b\\x.dmp");
  EXPECT_EQ(switches.log_file, L"C:\\b\\debug.log");
  EXPECT_TRUE(switches.full_dump);  // present, even without a value
  EXPECT_EQ(switches.event, L"zr-ev");
  EXPECT_TRUE(switches.no_upload);
}

// "exptr" is an address of the failed process, which has the build's width.
TEST(ReadReportSwitches, ExceptionPointersTakeTheBuildsWidth) {
  struct Row {
    const wchar_t* text;
    uint64_t in_32_bit_build;
    uint64_t in_64_bit_build;
  } rows[] = {
      {L"--exptr=-1294967296", 3000000000u, 0xFFFFFFFFB2D05E00ull},
      {L"--exptr=140737488285696", 0x7FFFFFFFu, 0x7FFFFFFEF000ull},
      {L"--exptr=4294967296", 0x7FFFFFFFu, 0x100000000ull},
      {L"--exptr=99999999999999999999", 0x7FFFFFFFu, 0x7FFFFFFFFFFFFFFFull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.text);
    const uint64_t expected = sizeof(void*) == 8 ? row.in_64_bit_build : row.in_32_bit_build;
    EXPECT_EQ(static_cast<uint64_t>(SwitchesOf({row.text}).exception_pointers), expected);
  }
}

// --- paths -------------------------------------------------------------------

struct PathRow {
  const char* name;
  std::wstring process_type, version, machine_id, shutdown;
  std::wstring folder;  // below C:\app\Dumps
};

class SetReportPathsTest : public ::testing::TestWithParam<PathRow> {};

TEST_P(SetReportPathsTest, Row) {
  const PathRow& row = GetParam();
  ReportSwitches switches;
  switches.process_type = row.process_type;
  switches.version = row.version;
  switches.shutdown = row.shutdown;
  ReportJob job;
  job.dumps_dir = L"C:\\app\\Dumps";
  SetReportPaths(job, switches, row.machine_id, L"00112233445566778899aabbccddeeff");
  const std::wstring folder = L"C:\\app\\Dumps\\" + row.folder;
  EXPECT_EQ(job.dumps_dir, L"C:\\app\\Dumps");
  EXPECT_EQ(job.report_name, row.folder);
  EXPECT_EQ(job.report_dir, folder);
  EXPECT_EQ(job.archive_path, folder + L".zip");
  EXPECT_EQ(job.full_dump_path, folder + L"-full.dmp");
  EXPECT_EQ(job.dump_path, folder + L"\\Process.dmp");
  EXPECT_EQ(job.info_path, folder + L"\\browser_info.log");
  EXPECT_EQ(job.log_path, folder + L"\\debug.log");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetReportPathsTest,
    ::testing::Values(
        PathRow{"plain", L"renderer", L"1.2.3", L"001a2b3c4d5e", L"0",
                L"browser_renderer_1.2.3_001a2b3c4d5e_00112233445566778899aabbccddeeff_0"},
        PathRow{"no_machine_id", L"browser", L"nover", L"", L"1",
                L"browser_browser_nover__00112233445566778899aabbccddeeff_1"},
        PathRow{"parts_cleaned", L"..\\gpu", L"1/2", L"a:b", L"*",
                L"browser_.._gpu_1_2_a_b_00112233445566778899aabbccddeeff__"},
        // The system would drop the folder's trailing dots, not the archive's.
        PathRow{"shutdown_ending_in_dots", L"renderer", L"1.2.", L"m", L"1..",
                L"browser_renderer_1.2._m_00112233445566778899aabbccddeeff_1__"}),
    [](const ::testing::TestParamInfo<PathRow>& info) { return std::string(info.param.name); });

// --- the dump ----------------------------------------------------------------

struct FullDumpRow {
  const char* name;
  std::wstring dump_file;
  std::wstring source;
};

class FullDumpSourceTest : public ::testing::TestWithParam<FullDumpRow> {};

TEST_P(FullDumpSourceTest, Row) {
  EXPECT_EQ(FullDumpSource(GetParam().dump_file), GetParam().source);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FullDumpSourceTest,
    ::testing::Values(FullDumpRow{"dmp_name", L"C:\\b\\crash.dmp", L"C:\\b\\crash-full.dmp"},
                      FullDumpRow{"other_suffix", L"C:\\b\\crash.bin", L"C:\\b\\crash-full.dmp"},
                      FullDumpRow{"five_units", L"a.dmp", L"a-full.dmp"},
                      FullDumpRow{"four_units", L".dmp", L"-full.dmp"},
                      FullDumpRow{"three_units", L"dmp", L""},
                      FullDumpRow{"one_unit", L"x", L""}, FullDumpRow{"empty", L"", L""}),
    [](const ::testing::TestParamInfo<FullDumpRow>& info) { return std::string(info.param.name); });

TEST(CaptureDump, TheBrowsersDumpsAreMovedIn) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"crash.dmp"), "ordinary"));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"crash-full.dmp"), "full"));
  ReportJob job;
  job.dump_path = dir.Sub(L"Process.dmp");
  job.full_dump_path = dir.Sub(L"report-full.dmp");
  ReportSwitches switches;
  switches.dump_file = dir.Sub(L"crash.dmp");
  switches.full_dump = true;
  EXPECT_TRUE(CaptureDump(job, switches));
  EXPECT_EQ(ReadTestFile(job.dump_path), "ordinary");
  EXPECT_EQ(ReadTestFile(job.full_dump_path), "full");
  EXPECT_FALSE(Exists(dir.Sub(L"crash.dmp")));
  EXPECT_FALSE(Exists(dir.Sub(L"crash-full.dmp")));
}

TEST(CaptureDump, WithoutADumpFileAProcessThatCannotBeOpenedEndsTheJob) {
  TempDir dir;
  ReportJob job;
  job.dump_path = dir.Sub(L"Process.dmp");
  ReportSwitches switches;  // pid 0
  EXPECT_FALSE(CaptureDump(job, switches));
  EXPECT_FALSE(Exists(job.dump_path));
}

// --- the files beside the dump -------------------------------------------------

class CollectReportFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_.dump_path = dir_.Sub(L"Process.dmp");
    job_.log_path = dir_.Sub(L"debug.log");
    job_.info_path = dir_.Sub(L"browser_info.log");
    ASSERT_TRUE(WriteTestFile(job_.dump_path, "dump"));
    ASSERT_TRUE(WriteTestFile(dir_.Sub(L"browser.log"), "the browser's log"));
    switches_.log_file = dir_.Sub(L"browser.log");
    switches_.browser_info = "version 1.2";
  }

  TempDir dir_;
  ReportJob job_;
  ReportSwitches switches_;
};

TEST_F(CollectReportFilesTest, SignalComesOnceDumpAndLogCopyAreInPlace) {
  int signals = 0;
  CollectReportFiles(job_, switches_, [&] {
    ++signals;
    EXPECT_EQ(ReadTestFile(job_.dump_path), "dump");
    EXPECT_EQ(ReadTestFile(job_.log_path), "the browser's log");
    // The information file comes after the browser has been let go.
    EXPECT_FALSE(Exists(job_.info_path));
  });
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(ReadTestFile(job_.info_path), "version 1.2");
  EXPECT_EQ(ReadTestFile(switches_.log_file), "the browser's log");
}

TEST_F(CollectReportFilesTest, MissingLogStillSignalsAndWritesAnEmptyInfo) {
  switches_.log_file = dir_.Sub(L"missing.log");
  switches_.browser_info.clear();
  int signals = 0;
  CollectReportFiles(job_, switches_, [&] { ++signals; });
  EXPECT_EQ(signals, 1);
  EXPECT_FALSE(Exists(job_.log_path));
  ASSERT_TRUE(Exists(job_.info_path));
  EXPECT_EQ(ReadTestFile(job_.info_path), "");
}

TEST_F(CollectReportFilesTest, ALogCopyAlreadyThereIsKept) {
  ASSERT_TRUE(WriteTestFile(job_.log_path, "earlier"));
  CollectReportFiles(job_, switches_, [] {});
  EXPECT_EQ(ReadTestFile(job_.log_path), "earlier");
}

// --- sampling -------------------------------------------------------------------

struct DrawRow {
  const char* name;
  int32_t draw;
  bool sent;
};

class IsSampledForUploadTest : public ::testing::TestWithParam<DrawRow> {};

TEST_P(IsSampledForUploadTest, Row) {
  EXPECT_EQ(IsSampledForUpload(GetParam().draw), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IsSampledForUploadTest,
    ::testing::Values(DrawRow{"lowest", 0, true}, DrawRow{"draw_30", 30, true},
                      DrawRow{"draw_31", 31, false}, DrawRow{"draw_32", 32, false},
                      DrawRow{"highest", 100, false}),
    [](const ::testing::TestParamInfo<DrawRow>& info) { return std::string(info.param.name); });

TEST(IsSampledForUpload, ThirtyOneOfTheHundredAndOneDraws) {
  int sent = 0;
  for (int32_t draw = 0; draw <= 100; ++draw) sent += IsSampledForUpload(draw) ? 1 : 0;
  EXPECT_EQ(sent, 31);
}

TEST(ReadReportSwitches, TheClientsBlockIdAndAttachments) {
  const ReportSwitches given = SwitchesOf({L"--block=4294901760", L"--report-id=0123456789abcdef0123456789abcdef",
                                           L"--attachment=C:\\one.log", L"--attachment=D:\\two.json"});
  EXPECT_EQ(given.block, static_cast<uint64_t>(4294901760u));
  EXPECT_EQ(given.report_id, L"0123456789abcdef0123456789abcdef");
  EXPECT_EQ(given.attachments, (std::vector<std::wstring>{L"C:\\one.log", L"D:\\two.json"}));
  const ReportSwitches none = SwitchesOf({});
  EXPECT_EQ(none.block, 0u);
  EXPECT_TRUE(none.report_id.empty());
  EXPECT_TRUE(none.attachments.empty());
}

TEST(SetReportPaths, TheReportsIdIsTheGuidInItsName) {
  ReportJob job;
  job.dumps_dir = L"C:\\Dumps";
  SetReportPaths(job, SwitchesOf({}), L"m", L"0123456789abcdef0123456789abcdef");
  EXPECT_EQ(job.report_id, L"0123456789abcdef0123456789abcdef");
  EXPECT_NE(job.report_name.find(L"_0123456789abcdef0123456789abcdef_"), std::wstring::npos);
}

}  // namespace
}  // namespace reporter

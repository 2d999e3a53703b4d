/*
 * Follows a crash report from its switches to what is left of it on disk. The switches become a
 * ReportSwitches, ReportNameOf and SetReportPaths turn them into a name and paths, PlaceReport
 * makes the folder and takes a hold on it, CaptureDump and CollectReportFiles fill it, and
 * SendingWithoutUpload, SendingOf and SettleReport decide its end. ReportJob carries the paths
 * from step to step. The steps are tested one at a time in throwaway folders, with the sampling
 * draw, the time and the upload's outcome passed in.
 */
#include "crash/report_job.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "net/report_settings.h"
#include "net/report_upload.h"
#include "store/dumps_bounds.h"
#include "store/report_hold.h"
#include "store/store_settings.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::Exists;
using test::ReadTestFile;
using test::TempDir;
using test::WriteTestFile;

// Takes the arguments through the real command line parser. The program name leads the list, as it
// does in a process's own arguments.
ReportSwitches SwitchesOf(const std::vector<std::wstring>& arguments) {
  std::vector<std::wstring> list = {L"reporter.exe"};
  list.insert(list.end(), arguments.begin(), arguments.end());
  CommandLine command_line;
  command_line.ParseList(list);
  return ReadReportSwitches(command_line);
}

// --- switches ----------------------------------------------------------------

// The three values that name a report have defaults; an empty value is no
// value. Everything else starts empty, 0 or absent.
TEST(ReadReportSwitches, AnEmptyValueIsTheDefault) {
  const ReportSwitches absent = SwitchesOf({});
  const ReportSwitches empty =
      SwitchesOf({L"--process-type=", L"--version", L"--shutdown=", L"--pid="});
  for (const ReportSwitches& switches : {absent, empty}) {
    // The name joins a fixed "browser", the process type, version, machine id, unique part and
    // shutdown value. The defaults browser, nover and 0 fill the three places the switches left
    // open.
    EXPECT_EQ(ReportNameOf(switches, L"m", L"g"), L"browser_browser_nover_m_g_0");
    EXPECT_EQ(switches.pid, 0);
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
  // Kept as text and not read as a number, so that it stays different from "0" when the sending
  // decision compares it.
  EXPECT_EQ(switches.shutdown, L"00");
  EXPECT_EQ(switches.pid, 12);  // the digits before the fault
  EXPECT_EQ(switches.tid, -7);
  // Larger than 2147483647 but still within 32 bits, so the address comes out whole in either
  // build.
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
  // A negative text is sign-extended to the build's width: -1294967296 is 0xB2D05E00 in 32 bits
  // and 0xFFFFFFFFB2D05E00 in 64. A number too large for the width stops at the largest signed
  // one: 4294967296 gives 0x7FFFFFFF in a 32-bit build, and the twenty-digit row is cut in both.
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

// --- names and paths ----------------------------------------------------------

struct PathRow {
  const char* name;
  std::wstring process_type, version, machine_id, shutdown;
  std::wstring folder;  // below C:\app\Dumps
};

class ReportPathsTest : public ::testing::TestWithParam<PathRow> {};

TEST_P(ReportPathsTest, Row) {
  const PathRow& row = GetParam();
  ReportSwitches switches;
  switches.process_type = row.process_type;
  switches.version = row.version;
  switches.shutdown = row.shutdown;
  ReportJob job;
  job.report_name = ReportNameOf(switches, row.machine_id, L"00112233445566778899aabbccddeeff");
  SetReportPaths(job, L"C:\\app\\Dumps");
  // The archive and the full dump lie beside the report folder and share its name as their stem,
  // so removing the folder leaves them. The dump, the information file and the log copy lie inside
  // it.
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

// An empty machine id keeps its separators, so two underscores meet. Characters a file name cannot
// hold become underscores: "..\gpu" gives ".._gpu", and a shutdown value of "*" gives the last
// underscore of its name. Dots are replaced only at the very end: "1.." becomes "1__", while the
// last dot of version "1.2." stays because more follows it.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportPathsTest,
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

// --- the place and the hold -------------------------------------------------------

// Two places of "Dumps" in a throwaway folder: "first" and "user\Dumps"
// (whose parent is made by the job when it needs it).
class PlaceReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the first place exists at the start; the user's place and its parent are left for
    // PlaceReport to make.
    ASSERT_TRUE(::CreateDirectoryW(first_.c_str(), nullptr));
    job_.dumps_dir = first_;
    job_.user_dumps_dir = user_;
    job_.report_name = L"browser_browser_nover_m_00112233445566778899aabbccddeeff_0";
  }

  // Something in the way of the hold file's name in `place`: no file can
  // be made there, whatever the volume allows.
  void BlockHold(const std::wstring& place) {
    ASSERT_TRUE(
        ::CreateDirectoryW((place + L"\\" + job_.report_name + L".running").c_str(), nullptr));
  }

  std::wstring In(const std::wstring& place) const { return place + L"\\" + job_.report_name; }

  // The order matters: first_ and user_ are built from dir_, and hold_ comes last so that it is
  // destroyed first, closing its handle before dir_ goes.
  TempDir dir_;
  const std::wstring first_ = dir_.Sub(L"first");
  const std::wstring user_ = dir_.Sub(L"user\\Dumps");
  ReportJob job_;
  UniqueFileHandle hold_;
};

TEST_F(PlaceReportTest, TheFirstPlaceServesWhenItTakesTheHold) {
  EXPECT_EQ(PlaceReport(job_, &hold_), GroupHold::kHoldFile);
  EXPECT_EQ(job_.dumps_dir, first_);
  EXPECT_EQ(job_.report_dir, In(first_));
  EXPECT_TRUE(Exists(In(first_)));
  EXPECT_TRUE(Exists(In(first_) + L".running"));
  EXPECT_FALSE(Exists(dir_.Sub(L"user")));
  // The hold goes with the run.
  hold_.reset();
  EXPECT_FALSE(Exists(In(first_) + L".running"));
}

TEST_F(PlaceReportTest, AFirstPlaceThatTakesNoHoldGivesWayToTheUsersPlace) {
  BlockHold(first_);
  EXPECT_EQ(PlaceReport(job_, &hold_), GroupHold::kHoldFile);
  EXPECT_EQ(job_.dumps_dir, user_);
  EXPECT_EQ(job_.archive_path, In(user_) + L".zip");
  EXPECT_TRUE(Exists(In(user_)));
  EXPECT_TRUE(Exists(In(user_) + L".running"));
  EXPECT_FALSE(Exists(In(first_)));
}

TEST_F(PlaceReportTest, WithNoPlaceForAHoldTheFirstPlaceHoldsTheFolder) {
  BlockHold(first_);
  ASSERT_TRUE(::CreateDirectoryW(dir_.Sub(L"user").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(user_.c_str(), nullptr));
  // With the hold file's name blocked in both places, the fallback is a hold on the report folder
  // itself, back in the first place.
  BlockHold(user_);
  EXPECT_EQ(PlaceReport(job_, &hold_), GroupHold::kFolder);
  EXPECT_EQ(job_.dumps_dir, first_);
  EXPECT_TRUE(Exists(In(first_)));
  EXPECT_TRUE(IsReportFolderHeld(In(first_)));
  EXPECT_FALSE(Exists(In(user_)));
  hold_.reset();
  EXPECT_FALSE(IsReportFolderHeld(In(first_)));
}

// The appended text takes the name from 58 to 251 units. With ".zip" that makes 255, the usual
// limit of one path component, but with ".running" it makes 259, so the folder can be made and the
// hold file cannot.
TEST_F(PlaceReportTest, AUsersPlaceMadeInVainIsLeftAsItWas) {
  BlockHold(first_);
  // The user's place can be made, but takes no hold file: a name too long
  // for it, here a folder name that is one component too long.
  job_.report_name.append(255 - job_.report_name.size() - 4, L'x');
  EXPECT_EQ(PlaceReport(job_, &hold_), GroupHold::kFolder);
  EXPECT_EQ(job_.dumps_dir, first_);
  // The parent was made on the way to the user's place, so it has to go again too.
  EXPECT_FALSE(Exists(dir_.Sub(L"user")));
}

TEST_F(PlaceReportTest, WithNoUsersPlaceTheFolderIsHeldWhereItIs) {
  BlockHold(first_);
  job_.user_dumps_dir.clear();
  EXPECT_EQ(PlaceReport(job_, &hold_), GroupHold::kFolder);
  EXPECT_EQ(job_.report_dir, In(first_));
}

TEST_F(PlaceReportTest, AFolderThatCannotBeMadeIsNoHold) {
  // A first place that does not exist is not made, unlike the user's, so the report folder has no
  // parent to be made in.
  job_.dumps_dir = dir_.Sub(L"missing");
  job_.user_dumps_dir.clear();
  EXPECT_EQ(PlaceReport(job_, &hold_), GroupHold::kNone);
  EXPECT_FALSE(hold_.valid());
}

// Another run's bounds, which would remove the report's group by its age,
// leave it whole however it is held.
TEST_F(PlaceReportTest, AnotherRunsBoundsLeaveAHeldReportAlone) {
  for (bool hold_file : {true, false}) {
    SCOPED_TRACE(hold_file ? "hold file" : "held folder");
    TempDir dumps;
    ReportJob job = job_;
    job.dumps_dir = dumps.path();
    job.user_dumps_dir.clear();
    // A name that leaves no room for ".running" in a component.
    if (!hold_file) job.report_name.append(255 - job.report_name.size() - 4, L'x');
    UniqueFileHandle hold;
    ASSERT_EQ(PlaceReport(job, &hold), hold_file ? GroupHold::kHoldFile : GroupHold::kFolder);
    ASSERT_TRUE(WriteTestFile(job.dump_path, "MDMP being written"));
    EXPECT_EQ(IsReportFolderHeld(job.report_dir), !hold_file);
    // A report of another run, written later than this one's.
    const std::wstring other = dumps.Sub(L"browser_browser_nover_m_ffeeddccbbaa99887766554433221100_0");
    ASSERT_TRUE(::CreateDirectoryW(other.c_str(), nullptr));
    ASSERT_TRUE(WriteTestFile(other + L".zip", "PK"));
    // Two groups stand against a bound of one. The held report is the older and would be the one
    // to go, yet nothing is removed and the bound stays exceeded.
    DumpsBounds one;
    one.most_groups = 1;
    EXPECT_EQ(BoundDumps(dumps.path(), one, L"browser_browser_nover_m_ffeeddccbbaa99887766554433221100_0"), 0u);
    EXPECT_EQ(ReadTestFile(job.dump_path), "MDMP being written");
    // Let go, the report is an ordinary group, and the oldest.
    hold.reset();
    // The same call now removes one group. Only the hold has changed in between, so the hold alone
    // kept the report before.
    EXPECT_EQ(BoundDumps(dumps.path(), one, L"browser_browser_nover_m_ffeeddccbbaa99887766554433221100_0"), 1u);
    EXPECT_FALSE(Exists(job.report_dir));
    EXPECT_TRUE(Exists(other));
  }
}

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

// The last four units are cut off whatever they are and "-full.dmp" is added, so crash.bin leads
// to the same file as crash.dmp. Exactly four units leave an empty stem; fewer give an empty
// result.
INSTANTIATE_TEST_SUITE_P(
    Table, FullDumpSourceTest,
    ::testing::Values(FullDumpRow{"dmp_name", L"C:\\b\\crash.dmp", L"C:\\b\\crash-full.dmp"},
                      FullDumpRow{"other_suffix", L"C:\\b\\crash.bin", L"C:\\b\\crash-full.dmp"},
                      FullDumpRow{"five_units", L"a.dmp", L"a-full.dmp"},
                      FullDumpRow{"four_units", L".dmp", L"-full.dmp"},
                      FullDumpRow{"three_units", L"dmp", L""},
                      FullDumpRow{"one_unit", L"x", L""}, FullDumpRow{"empty", L"", L""}),
    [](const ::testing::TestParamInfo<FullDumpRow>& info) { return std::string(info.param.name); });

// Only the ordinary dump's path is given; the full dump is found by its name, crash.dmp leading to
// crash-full.dmp. Both are moved, not copied, so neither stays where the browser wrote it.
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
  // With no dump file named, the process itself has to be dumped, and Windows opens no process for
  // id 0.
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
  // The callback is the point where the browser is let go, so the checks inside it see the disk at
  // that moment. The dump and the log copy must be complete by then, as the browser may carry on
  // right after it.
  CollectReportFiles(job_, switches_, [&] {
    ++signals;
    EXPECT_EQ(ReadTestFile(job_.dump_path), "dump");
    EXPECT_EQ(ReadTestFile(job_.log_path), "the browser's log");
    // The information file comes after the browser has been let go.
    EXPECT_FALSE(Exists(job_.info_path));
  });
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(ReadTestFile(job_.info_path), "version 1.2");
  // The log is copied, not moved as a dump is, so the browser's own file stays.
  EXPECT_EQ(ReadTestFile(switches_.log_file), "the browser's log");
}

TEST_F(CollectReportFilesTest, MissingLogStillSignalsAndWritesAnEmptyInfo) {
  switches_.log_file = dir_.Sub(L"missing.log");
  switches_.browser_info.clear();
  int signals = 0;
  CollectReportFiles(job_, switches_, [&] { ++signals; });
  EXPECT_EQ(signals, 1);
  EXPECT_FALSE(Exists(job_.log_path));
  // Existence is checked apart from the text, so that a file written empty is not mistaken for one
  // never written.
  ASSERT_TRUE(Exists(job_.info_path));
  EXPECT_EQ(ReadTestFile(job_.info_path), "");
}

TEST_F(CollectReportFilesTest, ALogCopyAlreadyThereIsKept) {
  ASSERT_TRUE(WriteTestFile(job_.log_path, "earlier"));
  // The browser's log exists here, so "earlier" survives because the copy does not replace a file,
  // not because there was nothing to copy.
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
  // Both ends count, which makes 101 draws. Those from 0 to 30 are the 31 that are sent, a little
  // under 31 percent.
  for (int32_t draw = 0; draw <= 100; ++draw) sent += IsSampledForUpload(draw) ? 1 : 0;
  EXPECT_EQ(sent, 31);
}

TEST(ReadReportSwitches, TheClientsBlockIdAndAttachments) {
  const ReportSwitches given = SwitchesOf({L"--block=4294901760", L"--report-id=0123456789abcdef0123456789abcdef",
                                           L"--attachment=C:\\one.log", L"--attachment=D:\\two.json"});
  // This is 0xFFFF0000, past the signed 32-bit range, so the value must not pass through a signed
  // 32-bit number on its way.
  EXPECT_EQ(given.block, static_cast<uint64_t>(4294901760u));
  EXPECT_EQ(given.report_id, L"0123456789abcdef0123456789abcdef");
  // A repeated switch adds to the list in the order given instead of replacing the earlier value.
  EXPECT_EQ(given.attachments, (std::vector<std::wstring>{L"C:\\one.log", L"D:\\two.json"}));
  const ReportSwitches none = SwitchesOf({});
  EXPECT_EQ(none.block, 0u);
  EXPECT_TRUE(none.report_id.empty());
  EXPECT_TRUE(none.attachments.empty());
}

// --- sending -----------------------------------------------------------------

struct SendingRow {
  const char* name;
  const wchar_t* shutdown;
  bool no_upload;
  int32_t draw;
  bool drawn;                     // the draw is made for shutdown reports only
  std::optional<Sending> result;  // none: the report is uploaded
};

class SendingWithoutUploadTest : public ::testing::TestWithParam<SendingRow> {};

TEST_P(SendingWithoutUploadTest, Row) {
  const SendingRow& row = GetParam();
  ReportSwitches switches;
  switches.shutdown = row.shutdown;
  switches.no_upload = row.no_upload;
  // Counts the calls, because the draw has to be made on demand: none for a crash report, exactly
  // one for a shutdown report.
  int draws = 0;
  const std::optional<Sending> result = SendingWithoutUpload(switches, [&] {
    ++draws;
    return row.draw;
  });
  EXPECT_EQ(result, row.result);
  EXPECT_EQ(draws, row.drawn ? 1 : 0);
}

// Both crash rows carry a draw of 100, which would fail the sampling if it were looked at. For
// shutdown reports the sampling comes before the no-upload switch, so a report that fails both is
// kNotSampled. The difference counts later: SettleReport keeps the folder of a kNotSampled report
// and removes that of a kNotAsked one. The value "00" is not the text "0", so it is drawn for, and
// 50 fails.
INSTANTIATE_TEST_SUITE_P(
    Table, SendingWithoutUploadTest,
    ::testing::Values(
        SendingRow{"crash_is_sent", L"0", false, 100, false, std::nullopt},
        SendingRow{"crash_without_upload", L"0", true, 100, false, Sending::kNotAsked},
        SendingRow{"shutdown_sampled", L"1", false, 30, true, std::nullopt},
        SendingRow{"shutdown_not_sampled", L"1", false, 31, true, Sending::kNotSampled},
        SendingRow{"not_sampled_wins_over_no_upload", L"1", true, 31, true, Sending::kNotSampled},
        SendingRow{"sampled_without_upload", L"1", true, 0, true, Sending::kNotAsked},
        SendingRow{"only_exactly_0_is_a_crash", L"00", false, 50, true, Sending::kNotSampled}),
    [](const ::testing::TestParamInfo<SendingRow>& info) { return std::string(info.param.name); });

TEST(SendingOf, SentOnlyWhenTheEndpointTookIt) {
  UploadOutcome upload;
  upload.status = 200;
  EXPECT_EQ(SendingOf(upload), Sending::kFailed);  // the answer was not read whole
  upload.sent = true;
  EXPECT_EQ(SendingOf(upload), Sending::kSent);
}

// A packed report in a throwaway "Dumps", and what each outcome leaves of it.
class SettleReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_.report_name = L"browser_browser_nover_m_00112233445566778899aabbccddeeff_0";
    SetReportPaths(job_, dumps_.path());
    ASSERT_TRUE(::CreateDirectoryW(job_.report_dir.c_str(), nullptr));
    ASSERT_TRUE(WriteTestFile(job_.dump_path, "MDMP"));
    ASSERT_TRUE(WriteTestFile(job_.archive_path, "PK"));
    // No pass may reach the places of the test program's own "Dumps".
    settings_.resend_pending = false;
    settings_.pending_attempts = 3;
  }

  // Builds an outcome whose `sent` flag agrees with `sending`. A null `retry_after` leaves the
  // field unset, as for an answer without that header.
  void Settle(Sending sending, int status = 0, const wchar_t* retry_after = nullptr) {
    UploadOutcome upload;
    upload.sent = sending == Sending::kSent;
    upload.status = status;
    if (retry_after) upload.retry_after = std::wstring(retry_after);
    SettleReport(job_, sending, upload, settings_, UploadSettings(), kNow);
  }

  static constexpr int64_t kNow = 1709210096;  // 2024-02-29T12:34:56Z
  TempDir dumps_;
  ReportJob job_;
  StoreSettings settings_{};
};

TEST_F(SettleReportTest, NotSampledKeepsEverythingUnmarked) {
  Settle(Sending::kNotSampled);
  EXPECT_TRUE(Exists(job_.dump_path));
  EXPECT_TRUE(Exists(job_.archive_path));
  // With neither marker beside it, the report stays on disk without being queued for another
  // upload.
  EXPECT_FALSE(Exists(job_.report_dir + L".pending"));
  EXPECT_FALSE(Exists(job_.report_dir + L".abandoned"));
}

TEST_F(SettleReportTest, SentOrNotAskedLosesOnlyTheFolder) {
  for (Sending sending : {Sending::kSent, Sending::kNotAsked}) {
    // The first round has removed the folder, so the second needs a new one; the archive is still
    // the one from SetUp.
    if (!Exists(job_.report_dir)) {
      ASSERT_TRUE(::CreateDirectoryW(job_.report_dir.c_str(), nullptr));
    }
    Settle(sending);
    EXPECT_FALSE(Exists(job_.report_dir));
    EXPECT_TRUE(Exists(job_.archive_path));
    EXPECT_FALSE(Exists(job_.report_dir + L".pending"));
  }
}

TEST_F(SettleReportTest, AFailedUploadIsMarkedForLater) {
  Settle(Sending::kFailed, 503, L"60");
  EXPECT_TRUE(Exists(job_.dump_path));
  // The upload that has just failed is the first attempt, so `first` and `last` are both now. The
  // 60 seconds asked for turn 12:34:56 into a `not_before` of 12:35:56.
  EXPECT_EQ(ReadTestFile(job_.report_dir + L".pending"),
            "attempts=1\nfirst=2024-02-29T12:34:56Z\nlast=2024-02-29T12:34:56Z\n"
            "not_before=2024-02-29T12:35:56Z\n");
}

TEST_F(SettleReportTest, ARefusedUploadIsGivenUpAtOnce) {
  // Status 413 says the archive is too large, which a repeat would not change, so the report is
  // abandoned after one attempt though three are allowed.
  Settle(Sending::kFailed, 413);
  EXPECT_TRUE(Exists(job_.dump_path));
  EXPECT_FALSE(Exists(job_.report_dir + L".pending"));
  EXPECT_EQ(ReadTestFile(job_.report_dir + L".abandoned"),
            "attempts=1\nfirst=2024-02-29T12:34:56Z\nlast=2024-02-29T12:34:56Z\n");
}

TEST_F(SettleReportTest, AFailedUploadWithNoAttemptLeftIsGivenUp) {
  // The job's own upload is the only attempt allowed, so a 500, which would otherwise leave the
  // report pending, uses it up.
  settings_.pending_attempts = 1;
  Settle(Sending::kFailed, 500);
  EXPECT_FALSE(Exists(job_.report_dir + L".pending"));
  EXPECT_TRUE(Exists(job_.report_dir + L".abandoned"));
}

}  // namespace
}  // namespace reporter

#include "crash/report_job.h"

#include <windows.h>

#include <exception>
#include <memory>

#include "cmdline/command_line.h"
#include "crash/minidump.h"
#include "crash/report_extras.h"
#include "crash/report_ids.h"
#include "crash/running_record.h"
#include "delivery/kept_reports.h"
#include "net/get_requests.h"
#include "net/report_settings.h"
#include "net/report_upload.h"
#include "platform/file_ops.h"
#include "platform/file_path.h"
#include "platform/machine_id.h"
#include "platform/named_event.h"
#include "platform/system_path.h"
#include "platform/text.h"
#include "platform/unique_handle.h"
#include "platform/utc_time.h"
#include "store/dumps_folder.h"
#include "store/report_group.h"
#include "store/report_hold.h"
#include "store/store_settings.h"
#include "zip/archive_file.h"

namespace reporter {
namespace {

// Only this many draws in 101 are sent for a report made at shutdown.
constexpr int32_t kSampledDraws = 31;

// The ping comes before the dump while the failed browser waits for the
// event: a statistics server that stalls may cost the report no more.
constexpr uint32_t kPreDumpPingDeadlineMs = 5000;

std::wstring WideOr(std::wstring value, std::wstring_view fallback) {
  return value.empty() ? std::wstring(fallback) : value;
}

// The platform's draw for the sampling of a shutdown report.
int32_t SamplingDraw() { return RandomInRange(0, 100); }

// A report of this name lies in either place already.
bool IsGroupTaken(const ReportJob& job) {
  for (const std::wstring* place : {&job.dumps_dir, &job.user_dumps_dir}) {
    if (place->empty()) continue;
    const std::wstring folder = *place + L'\\' + job.report_name;
    if (EntryExists(FilePath(folder)) || EntryExists(FilePath(GroupPartName(folder, GroupPart::kArchive)))) {
      return true;
    }
  }
  return false;
}

// Names the report, places it and makes its folder, held (PlaceReport).
GroupHold CreateReportFolder(ReportJob& job, const ReportSwitches& switches,
                             UniqueFileHandle* hold) {
  const std::wstring machine_id = MachineIdentifier(kCrashMachineIdValue);
  job.report_id = IsReportId(switches.report_id) ? switches.report_id : RandomGuidText();
  job.report_name = ReportNameOf(switches, machine_id, job.report_id);
  // An id given twice never puts a second report onto the first one's group.
  if (job.report_id == switches.report_id && IsGroupTaken(job)) {
    job.report_id = RandomGuidText();
    job.report_name = ReportNameOf(switches, machine_id, job.report_id);
  }
  return PlaceReport(job, hold);
}

void SendPackedReport(const ReportJob& job, const ReportSwitches& switches,
                      const StoreSettings& settings, const UploadSettings& upload_settings) {
  UploadOutcome upload;
  std::optional<Sending> sending = SendingWithoutUpload(switches, SamplingDraw);
  if (!sending) {
    upload = UploadReportArchive(job.archive_path, upload_settings);
    sending = SendingOf(upload);
  }
  SettleReport(job, *sending, upload, settings, upload_settings, CurrentUtcSeconds());
}

void RunReportSteps(ReportJob& job, const ReportSwitches& switches, const StoreSettings& settings,
                    const UploadSettings& upload_settings, UniqueFileHandle* hold,
                    const std::function<void()>& released) {
  // Whether the ping got through is of no interest to the report.
  UrlFetch::Fetch(switches.stats_url, kPreDumpPingDeadlineMs);
  // A folder that could be neither made nor held fails the dump or the
  // packing, which end the job; until then the steps still run, so the
  // browser's log is looked for and, above all, its event is set.
  CreateReportFolder(job, switches, hold);
  ClearRunningRecord(switches.process_type, switches.pid);
  if (!CaptureDump(job, switches)) return;
  BrowserExtras extras;
  CollectReportFiles(job, switches, [&switches, &extras, &released] {
    // The table is read while the failed browser still waits.
    ReadBrowserExtras(switches, &extras);
    released();
  });
  // After the browser is let go: the id is the browser's to read later.
  RememberReportId(job.report_id);
  CollectBrowserExtras(job, switches, extras);
  if (!job.PackArchive()) return;
  SendPackedReport(job, switches, settings, upload_settings);
}

void RunReport(ReportJob& job, const ReportSwitches& switches, const std::function<void()>& released) {
  if (!PrepareDumps(job)) return;
  const StoreSettings settings = ReadStoreSettings();
  const UploadSettings upload_settings = ReadUploadSettings();
  // Held from before the folder is made to the end of the run, the bounds
  // included, so no other run's bounds take any of it meanwhile.
  UniqueFileHandle hold;
  RunReportSteps(job, switches, settings, upload_settings, &hold, released);
  // Whichever step ended the run; its own report always stays.
  BoundReports(job.report_name, settings);
}

}  // namespace

ReportSwitches ReadReportSwitches(const CommandLine& command_line) {
  ReportSwitches switches;
  switches.stats_url = command_line.WideValue("stats-url");
  // An empty value keeps the default the inputs start with.
  switches.process_type = WideOr(command_line.WideValue("process-type"), switches.process_type);
  switches.version = WideOr(command_line.WideValue("version"), switches.version);
  switches.shutdown = WideOr(command_line.WideValue("shutdown"), switches.shutdown);
  // The results are not looked at: a malformed number reads as its digits
  // before the fault, or 0.
  ParseDecimalInt(command_line.AsciiValue("pid"), switches.pid);
  ParseDecimalInt(command_line.AsciiValue("tid"), switches.tid);
  ParseDecimalAddress(command_line.AsciiValue("exptr"), switches.exception_pointers);
  switches.browser_info = command_line.AsciiValue("browser-info");
  switches.dump_file = command_line.WideValue("dump-file");
  switches.log_file = command_line.WideValue("log-file");
  switches.full_dump = command_line.Contains("fulldump");
  switches.event = command_line.WideValue("event");
  switches.no_upload = command_line.Contains("no-upload");
  uintptr_t block = 0;
  ParseDecimalAddress(command_line.AsciiValue("block"), block);
  switches.block = block;
  switches.report_id = command_line.WideValue("report-id");
  switches.attachments = command_line.WideValues("attachment");
  return switches;
}

bool PrepareDumps(ReportJob& job) {
  if (!UserDumpsFolderPath(&job.user_dumps_dir)) job.user_dumps_dir.clear();
  if (DumpsFolderPath(&job.dumps_dir) && MakeDumpsFolder(job.dumps_dir)) return true;
  if (job.user_dumps_dir.empty() || !MakeDumpsFolder(job.user_dumps_dir)) return false;
  job.dumps_dir = job.user_dumps_dir;
  return true;
}

std::wstring ReportNameOf(const ReportSwitches& switches, std::wstring_view machine_id,
                          std::wstring_view guid) {
  ReportNameParts parts;
  parts.type = switches.process_type;
  parts.version = switches.version;
  parts.machine_id.assign(machine_id);
  parts.guid.assign(guid);
  parts.tail = switches.shutdown;
  return ComposeReportName(parts);
}

void SetReportPaths(ReportJob& job, const std::wstring& dumps_dir) {
  job.dumps_dir = dumps_dir;
  std::wstring folder = dumps_dir + L'\\' + job.report_name;
  job.archive_path = GroupPartName(folder, GroupPart::kArchive);
  job.full_dump_path = GroupPartName(folder, GroupPart::kFullDump);
  job.dump_path = folder + L"\\Process.dmp";
  job.info_path = folder + L"\\browser_info.log";
  job.log_path = folder + L"\\debug.log";
  job.report_dir = std::move(folder);
}

GroupHold PlaceReport(ReportJob& job, UniqueFileHandle* hold) {
  const std::wstring first_place = job.dumps_dir;
  const std::wstring in_first = first_place + L'\\' + job.report_name;
  std::wstring place = first_place;
  bool held = HoldReportGroup(in_first, hold);
  const bool user_place_differs = !job.user_dumps_dir.empty() &&
                                  !EqualIgnoringAsciiCase(job.user_dumps_dir, first_place);
  if (!held && user_place_differs) {
    int made = 0;
    if (MakeDumpsFolder(job.user_dumps_dir, &made)) {
      held = HoldReportGroup(job.user_dumps_dir + L'\\' + job.report_name, hold);
      if (held) {
        place = job.user_dumps_dir;
      } else {
        // No place takes this report's hold (a name too long for any path,
        // say): the run stays with the first, and the user's place is left
        // as it was.
        RemoveMadeDumpsFolders(job.user_dumps_dir, made);
      }
    }
  }
  SetReportPaths(job, place);
  if (held) {
    // The folder's own result is not needed: a folder that is missing fails
    // the dump or the packing, which end the job.
    ::CreateDirectoryW(SystemPath(job.report_dir).c_str(), nullptr);
    return GroupHold::kHoldFile;
  }
  // With no hold file, the folder itself keeps other runs' bounds off the
  // report until the run ends.
  return HoldReportFolder(job.report_dir, hold) ? GroupHold::kFolder : GroupHold::kNone;
}

bool CaptureDump(const ReportJob& job, const ReportSwitches& switches) {
  if (!switches.dump_file.empty()) {
    // The process is never opened. A dump that cannot be moved fails the
    // packing instead, which keeps the folder.
    ::MoveFileW(SystemPath(switches.dump_file).c_str(), SystemPath(job.dump_path).c_str());
    if (switches.full_dump) {
      const std::wstring source = FullDumpSource(switches.dump_file);
      if (!source.empty()) {
        ::MoveFileW(SystemPath(source).c_str(), SystemPath(job.full_dump_path).c_str());
      }
    }
    return true;
  }
  const uint32_t pid = static_cast<uint32_t>(switches.pid);
  const uint32_t tid = static_cast<uint32_t>(switches.tid);
  if (!WriteMinidump(pid, kOrdinaryDumpType, job.dump_path, tid, switches.exception_pointers)) {
    return false;
  }
  // The full dump is welcome beside the report, never needed for it.
  if (switches.full_dump) {
    WriteMinidump(pid, kFullDumpType, job.full_dump_path, tid, switches.exception_pointers);
  }
  return true;
}

std::wstring FullDumpSource(std::wstring_view dump_file) {
  if (dump_file.size() < 4) return std::wstring();
  std::wstring source(dump_file.substr(0, dump_file.size() - 4));
  source += L"-full.dmp";
  return source;
}

void CollectReportFiles(const ReportJob& job, const ReportSwitches& switches,
                        const std::function<void()>& signal) {
  // A log that is absent or cannot be copied is simply not in the report.
  ::CopyFileW(SystemPath(switches.log_file).c_str(), SystemPath(job.log_path).c_str(), TRUE);
  // The browser waits for this before it goes on.
  signal();
  // An information file that cannot be written is left out of the archive,
  // as a log that cannot be copied is.
  WriteNewFile(FilePath(job.info_path), switches.browser_info.data(),
               static_cast<int32_t>(switches.browser_info.size()));
}

bool IsSampledForUpload(int32_t draw) { return draw < kSampledDraws; }

std::optional<Sending> SendingWithoutUpload(const ReportSwitches& switches,
                                            const std::function<int32_t()>& draw) {
  if (switches.shutdown != L"0" && !IsSampledForUpload(draw())) return Sending::kNotSampled;
  if (switches.no_upload) return Sending::kNotAsked;
  return std::nullopt;
}

Sending SendingOf(const UploadOutcome& upload) {
  return upload.sent ? Sending::kSent : Sending::kFailed;
}

void SettleReport(const ReportJob& job, Sending sending, const UploadOutcome& upload,
                  const StoreSettings& settings, const UploadSettings& upload_settings,
                  int64_t now) {
  switch (sending) {
    case Sending::kNotSampled:
      return;
    case Sending::kFailed:
      // Kept, with its folder, and sent again by a later delivery pass
      // (or, refused for good, kept and marked given up).
      MarkReportPending(job.report_dir, job.archive_path, upload, settings, now);
      return;
    case Sending::kNotAsked:
    case Sending::kSent:
      // The archive and a full dump lie beside the folder and stay. A
      // folder that cannot be removed stays beside its archive like that of
      // a report not sampled, until the bounds take the group; nothing else
      // is owed it.
      RemoveReportFolder(job.report_dir);
      // The endpoint answers: reports kept from earlier runs may follow.
      if (sending == Sending::kSent) DeliverPendingReports(settings, upload_settings);
      return;
  }
}

void ReportJob::Run(const CommandLine& command_line) noexcept {
  try {
    const ReportSwitches switches = ReadReportSwitches(command_line);
    RunReport(*this, switches, [&switches] { SetNamedEvent(switches.event); });
  } catch (const std::exception&) {
    // Out of memory: the job ends here like any other failed step.
  }
}

void ReportJob::Run(const ReportSwitches& switches, const std::function<void()>& released) noexcept {
  try {
    RunReport(*this, switches, released);
  } catch (const std::exception&) {
    // Out of memory: the job ends here like any other failed step.
  }
}

bool ReportJob::PackArchive() const {
  return WriteWholeArchive(archive_path, [this](ZipWriter& writer) {
    if (writer.AddFile(L"Process.dmp", dump_path) != ZipOk) return false;
    // The dump is the report; the other two are welcome but optional.
    writer.AddFile(L"browser_info.log", info_path);
    writer.AddFile(L"debug.log", log_path);
    for (const auto& [name, path] : extra_entries) writer.AddFile(name, path);
    return true;
  });
}

}  // namespace reporter

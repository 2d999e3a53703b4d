#include "crash/report_job.h"

#include <windows.h>

#include <memory>
#include <new>

#include "cmdline/command_line.h"
#include "crash/minidump.h"
#include "crash/running_record.h"
#include "net/get_requests.h"
#include "net/report_upload.h"
#include "platform/file_ops.h"
#include "platform/file_path.h"
#include "platform/machine_id.h"
#include "platform/text.h"
#include "platform/executable_folder.h"
#include "platform/named_event.h"
#include "zip/zip_writer.h"

namespace reporter {
namespace {

// Only this many draws in 101 are sent for a report made at shutdown.
constexpr int32_t kSampledDraws = 31;

std::wstring WideOr(const std::wstring& value, const wchar_t* fallback) {
  return value.empty() ? std::wstring(fallback) : value;
}

// Absent or malformed numbers read as 0 or as the digits before the fault.
int32_t NumberValue(const std::string& text) {
  int32_t value = 0;
  ParseDecimalInt(text, value);
  return value;
}

void RunSteps(ReportJob& job, const CommandLine& command_line) {
  std::wstring folder;
  // Read within the classic 260 units: a longer module path would come
  // back cut and name some other folder.
  if (!ExecutableFolder(&folder, MAX_PATH)) return;
  job.report_dir = folder + L"\\Dumps";
  if (!::CreateDirectoryW(job.report_dir.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return;
  }

  UrlFetch::Fetch(command_line.WideValue("stats-url"));

  const std::wstring process_type = WideOr(command_line.WideValue("process-type"), L"browser");
  const std::wstring version = WideOr(command_line.WideValue("version"), L"nover");
  const std::wstring shutdown = WideOr(command_line.WideValue("shutdown"), L"0");
  const std::wstring machine_id = MachineIdentifier(kCrashMachineIdValue);

  job.report_dir += L"\\browser_" + ToPlainFileName(process_type) + L"_" +
                    ToPlainFileName(version) + L"_" + ToPlainFileName(machine_id) + L"_" +
                    RandomGuidText() + L"_" + ToPlainFileName(shutdown);
  ::CreateDirectoryW(job.report_dir.c_str(), nullptr);

  const int32_t pid = NumberValue(command_line.AsciiValue("pid"));
  ClearRunningRecord(process_type, pid);
  const int32_t tid = NumberValue(command_line.AsciiValue("tid"));
  uint32_t exception_pointers = 0;
  ParseDecimalUint32(command_line.AsciiValue("exptr"), exception_pointers);

  job.archive_path = job.report_dir + L".zip";
  job.dump_path = job.report_dir + L"\\Process.dmp";
  job.info_path = job.report_dir + L"\\browser_info.log";
  job.log_path = job.report_dir + L"\\debug.log";
  const std::wstring full_dump_path = job.report_dir + L"-full.dmp";

  const std::string browser_info = command_line.AsciiValue("browser-info");
  const std::wstring dump_file = command_line.WideValue("dump-file");
  const std::wstring log_file = command_line.WideValue("log-file");
  const bool full_dump = command_line.Contains("fulldump");

  if (!dump_file.empty()) {
    ::MoveFileW(dump_file.c_str(), job.dump_path.c_str());
    // The browser names its full dump after the ordinary one, "-full.dmp" in
    // place of the last four characters; a shorter name names none.
    if (full_dump && dump_file.size() >= 4) {
      std::wstring full_source = dump_file.substr(0, dump_file.size() - 4) + L"-full.dmp";
      ::MoveFileW(full_source.c_str(), full_dump_path.c_str());
    }
  } else {
    if (!WriteMinidump(static_cast<uint32_t>(pid), kOrdinaryDumpType, job.dump_path,
                       static_cast<uint32_t>(tid), exception_pointers)) {
      return;
    }
    if (full_dump) {
      WriteMinidump(static_cast<uint32_t>(pid), kFullDumpType, full_dump_path,
                    static_cast<uint32_t>(tid), exception_pointers);
    }
  }

  ::CopyFileW(log_file.c_str(), job.log_path.c_str(), TRUE);

  // The browser waits for this before it goes on; the dump and the log copy
  // are in place by now.
  const std::wstring event_name = command_line.WideValue("event");
  SetNamedEvent(event_name);

  WriteNewFile(FilePath(job.info_path), browser_info.data(),
               static_cast<int32_t>(browser_info.size()));

  if (!job.PackArchive()) return;

  if (shutdown != L"0" && RandomInRange(0, 100) >= kSampledDraws) return;

  if (!command_line.Contains("no-upload") && !UploadReportArchive(job.archive_path)) return;

  RemovePath(FilePath(job.report_dir), true);
}

}  // namespace

void ReportJob::Run() {
  const CommandLine* command_line = CommandLine::Current();
  if (!command_line) return;
  try {
    RunSteps(*this, *command_line);
  } catch (const std::bad_alloc&) {
    // Out of memory: the job ends here like any other failed step.
  }
}

bool ReportJob::PackArchive() {
  try {
    std::unique_ptr<ZipWriter> writer = ZipWriter::Create(archive_path);
    if (!writer) return false;
    if (writer->AddFile(L"Process.dmp", dump_path) != ZipOk) {
      writer->Close();
      return false;
    }
    // The dump is the report; the other two are welcome but optional.
    writer->AddFile(L"browser_info.log", info_path);
    writer->AddFile(L"debug.log", log_path);
    writer->Close();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace reporter

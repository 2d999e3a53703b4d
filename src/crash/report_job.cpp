#include "crash/report_job.h"

#include <windows.h>

#include <limits>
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
#include "platform/unique_handle.h"
#include "zip/zip_writer.h"

namespace reporter {
namespace {

constexpr DWORD kModulePathUnits = 260;
// Only this many draws in 101 are sent for a report made at shutdown.
constexpr int32_t kSampledDraws = 31;

// The folder holding this executable; false when its path cannot be read
// whole, since a cut path would name some other folder.
bool ExecutableFolder(std::wstring* folder) {
  wchar_t buffer[kModulePathUnits] = {};
  DWORD length = ::GetModuleFileNameW(nullptr, buffer, kModulePathUnits);
  if (length == 0 || length >= kModulePathUnits) return false;
  std::wstring path(buffer, length);
  size_t slash = path.rfind(L'\\');
  *folder = slash == std::wstring::npos ? path : path.substr(0, slash);
  return true;
}

std::wstring WideOr(const std::wstring& value, const wchar_t* fallback) {
  return value.empty() ? std::wstring(fallback) : value;
}

// Absent or malformed numbers read as 0 or as the digits before the fault.
int32_t NumberValue(const std::string& text) {
  int32_t value = 0;
  ParseDecimalInt(text, value);
  return value;
}

std::wstring MachineIdentifier() {
  std::string stored = ReadMachineIdEx();
  if (!stored.empty()) return FromSystemCodePage(stored);
  std::wstring adapter;
  AdapterMachineId(&adapter);
  return adapter;
}

void SetNamedEvent(const std::wstring& name) {
  UniqueKernelHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  if (event) ::SetEvent(event.get());
}

bool IsClassicSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void RunSteps(ReportJob& job, const CommandLine& command_line) {
  std::wstring folder;
  if (!ExecutableFolder(&folder)) return;
  job.report_dir = folder + L"\\Dumps";
  if (!::CreateDirectoryW(job.report_dir.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return;
  }

  UrlFetch::Fetch(command_line.WideValue("stats-url"));

  const std::wstring process_type = WideOr(command_line.WideValue("process-type"), L"browser");
  const std::wstring version = WideOr(command_line.WideValue("version"), L"nover");
  const std::wstring shutdown = WideOr(command_line.WideValue("shutdown"), L"0");
  const std::wstring machine_id = MachineIdentifier();

  job.report_dir += L"\\browser_" + FolderNamePart(process_type) + L"_" +
                    FolderNamePart(version) + L"_" + FolderNamePart(machine_id) + L"_" +
                    RandomGuidText() + L"_" + FolderNamePart(shutdown);
  ::CreateDirectoryW(job.report_dir.c_str(), nullptr);

  const int32_t pid = NumberValue(command_line.AsciiValue("pid"));
  ClearRunningRecord(process_type, pid);
  const int32_t tid = NumberValue(command_line.AsciiValue("tid"));
  const uint32_t exception_pointers = ParseExceptionAddress(command_line.AsciiValue("exptr"));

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
  if (!event_name.empty()) SetNamedEvent(event_name);

  WriteNewFile(FilePath(job.info_path), browser_info.data(),
               static_cast<int32_t>(browser_info.size()));

  if (!job.PackArchive()) return;

  if (shutdown != L"0" && RandomInRange(0, 100) >= kSampledDraws) return;

  if (!command_line.Contains("no-upload") && !UploadReportArchive(job.archive_path)) return;

  RemovePath(FilePath(job.report_dir), true);
}

}  // namespace

uint32_t ParseExceptionAddress(std::string_view text) {
  int32_t value = 0;
  ParseDecimalInt(text, value);
  if (value != std::numeric_limits<int32_t>::max()) return static_cast<uint32_t>(value);
  // The parse stopped at its bound; read the same digits again unclamped.
  size_t i = 0;
  while (i < text.size() && IsClassicSpace(text[i])) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  uint64_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    digits = digits * 10 + static_cast<uint64_t>(text[i] - '0');
    if (digits > 0xFFFFFFFFu) return static_cast<uint32_t>(value);
  }
  return static_cast<uint32_t>(digits);
}

std::wstring FolderNamePart(std::wstring_view text) {
  std::wstring part(text);
  for (wchar_t& unit : part) {
    if (unit < 0x20 || unit == L'\\' || unit == L'/' || unit == L':' || unit == L'*' ||
        unit == L'?' || unit == L'"' || unit == L'<' || unit == L'>' || unit == L'|') {
      unit = L'_';
    }
  }
  return part;
}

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

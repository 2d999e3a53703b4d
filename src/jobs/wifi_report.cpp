#include "jobs/wifi_report.h"

#include <windows.h>

#include <exception>
#include <string>
#include <utility>

#include "cmdline/command_line.h"
#include "jobs/archive_entries.h"
#include "jobs/input_files.h"
#include "jobs/log_archive.h"
#include "jobs/made_files.h"
#include "net/report_upload.h"
#include "platform/file_ops.h"
#include "platform/named_event.h"

namespace reporter {
namespace {

// One of the job's two working copies and where it stands against the files
// the job was given.
struct WorkingCopy {
  FilePath source;
  FilePath path;
  bool is_source = false;  // the copy's name already is the source itself
  bool is_input = false;   // the copy's name is one of the given files
};

WorkingCopy PlanCopy(const FilePath& source, FilePath path, const FilePath& log,
                     const FilePath& net_info) {
  WorkingCopy copy;
  copy.source = source;
  copy.path = std::move(path);
  copy.is_source = IsSameExistingFile(copy.path, source);
  copy.is_input = IsSameExistingFile(copy.path, log) || IsSameExistingFile(copy.path, net_info);
  return copy;
}

// A copy whose name is a given file is never written or removed; it is
// packed only when it is its own source, which is then the very content.
bool Packable(const WorkingCopy& copy) {
  if (copy.is_input) return copy.is_source;
  return EntryExists(copy.path);
}

void RunWifiReport(const CommandLine& command_line) {
  const FilePath log(command_line.WideValue("wifi-log"));
  const FilePath net_info(command_line.WideValue("wifi-net-info"));
  const FilePath folder = log.Parent();

  // Both are planned before either copy exists, so that a name clash with a
  // given file is seen for what it is.
  WorkingCopy log_copy = PlanCopy(log, folder.JoinAscii("zarnwifi_upload.log"), log, net_info);
  WorkingCopy info_copy =
      PlanCopy(net_info, folder.JoinAscii("network_info_upload.log"), log, net_info);

  MadeFiles made;
  if (!log_copy.is_input) made.Add(FilePath(log_copy.path));
  if (!info_copy.is_input) made.Add(FilePath(info_copy.path));

  // A failed copy is not acted on here: what exists afterwards is packed.
  if (!log_copy.is_input) DuplicateFile(log_copy.source, log_copy.path);
  if (!info_copy.is_input) DuplicateFile(info_copy.source, info_copy.path);

  SetNamedEvent(command_line.WideValue("upload-wifi-event"));

  const std::wstring archive = NewLogArchivePath(folder, L"freewifi",
                                                 command_line.WideValue("version"),
                                                 kWifiReportKind);
  made.Add(FilePath(archive));

  ArchiveEntryMap entries;
  if (Packable(log_copy)) entries.emplace(L"zarnwifi.log", log_copy.path);
  if (Packable(info_copy)) entries.emplace(L"zarnwifi_net_info.json", info_copy.path);

  if (PackEntries(archive, entries)) UploadReportArchive(archive, ReadUploadSettings());
}

}  // namespace

void UploadWifiReport(const CommandLine& command_line) noexcept {
  try {
    RunWifiReport(command_line);
  } catch (const std::exception&) {
    // Out of memory: the job ends; whatever it made is removed on the way out.
  }
}

}  // namespace reporter

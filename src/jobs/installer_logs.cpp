#include "jobs/installer_logs.h"

#include <exception>
#include <string>
#include <utility>

#include "cmdline/command_line.h"
#include "jobs/input_files.h"
#include "jobs/log_archive.h"
#include "jobs/made_files.h"
#include "net/report_upload.h"
#include "platform/file_ops.h"

namespace reporter {
namespace {

void RunInstallerLogs(const CommandLine& command_line) {
  const FilePath first_log = command_line.PathValue("vantle-log");
  const FilePath second_log = command_line.PathValue("vantle-no-elevate-log");

  ArchiveEntryMap entries;
  MadeFiles made;
  made.Add(StageLogCopy(entries, first_log, second_log));
  made.Add(StageLogCopy(entries, second_log, first_log));
  if (entries.empty()) return;

  const FilePath folder = !first_log.empty() ? first_log.Parent() : second_log.Parent();
  const std::wstring archive = NewLogArchivePath(folder, L"vantle",
                                                 command_line.WideValue("version"),
                                                 kInstallerLogKind);
  made.Add(FilePath(archive));
  if (PackEntries(archive, entries)) UploadReportArchive(archive, ReadUploadSettings());
}

}  // namespace

FilePath StageLogCopy(ArchiveEntryMap& entries, const FilePath& log, const FilePath& other_log) {
  if (log.empty()) return FilePath();
  const FilePath name = log.LastComponent();
  // A stream colon or a wildcard would make the copy land on the log itself
  // or make its removal match other files.
  if (!IsPlainFileName(name.Text())) return FilePath();
  FilePath copy = log.Parent().Join(name.Text() + L".upload");
  if (IsSameExistingFile(copy, log) || IsSameExistingFile(copy, other_log)) return FilePath();
  // Everything that allocates happens before the copy exists, so a failure
  // can never leave a copy behind that nobody removes.
  FilePath result = copy;
  const auto [entry, added] = entries.try_emplace(name.Text());
  if (!DuplicateFile(log, copy)) {
    if (added) entries.erase(entry);
    // A copy that failed part way is a torn file under our own name.
    return EntryExists(copy) ? result : FilePath();
  }
  entry->second = std::move(copy);
  return result;
}

void UploadInstallerLogs(const CommandLine& command_line) noexcept {
  try {
    RunInstallerLogs(command_line);
  } catch (const std::exception&) {
    // Out of memory: the job ends; its copies are removed on the way out.
  }
}

}  // namespace reporter

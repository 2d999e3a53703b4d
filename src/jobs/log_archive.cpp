/*
 * Builds the path a log job writes its archive to. NewLogArchivePath looks up the machine
 * identifier and draws the GUID text, then ComposeLogArchivePath turns them into the file name.
 */
#include "jobs/log_archive.h"

#include "platform/file_path.h"
#include "platform/machine_id.h"
#include "platform/text.h"
#include "store/report_group.h"

namespace reporter {

std::wstring ComposeLogArchivePath(const FilePath& folder, std::wstring_view type,
                                   std::wstring_view version, std::wstring_view machine_id,
                                   std::wstring_view guid, int32_t kind) {
  ReportNameParts parts;
  parts.type.assign(type);
  parts.version.assign(version);
  parts.machine_id.assign(machine_id);
  parts.guid.assign(guid);
  // The kind closes the name, so an installer log, kind 7, ends in "_7.zip".
  parts.tail = DecimalWideText(kind);
  return folder.Text() + L'\\' + ComposeReportName(parts) + L".zip";
}

std::wstring NewLogArchivePath(const FilePath& folder, std::wstring_view type,
                               std::wstring_view version, int32_t kind) {
  return ComposeLogArchivePath(folder, type, version, MachineIdentifier(kLogMachineIdValue),
                               RandomGuidText(), kind);
}

}  // namespace reporter

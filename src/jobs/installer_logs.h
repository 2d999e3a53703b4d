// The installer log job ("type" "upload-vantle-log").
#pragma once

#include "jobs/archive_entries.h"

namespace reporter {

class CommandLine;

void UploadInstallerLogs(const CommandLine& command_line);
// Copies the log beside itself as "<name>.upload" and maps its own name to
// the copy; the copy's path, or an empty path when nothing was copied.
// Nothing is copied when the copy's name would be the log's other file
// (`other_log`), or when the log's name is not a plain file name.
FilePath StageLogCopy(ArchiveEntryMap& entries, const FilePath& log,
                      const FilePath& other_log = FilePath());

}  // namespace reporter

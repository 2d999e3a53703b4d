// The installer log job ("type" "upload-vantle-log").
#pragma once

#include "jobs/archive_entries.h"

namespace reporter {

class CommandLine;

void UploadInstallerLogs(const CommandLine& command_line) noexcept;
// Copies the log beside itself as "<name>.upload" and maps its own name to
// the copy; the copy's path, which the caller removes, or an empty path
// when nothing was copied. A copy that failed part way is not mapped, but
// its path is still handed back so that the torn file is removed.
// Nothing is copied when the copy's name would be the log's other file
// (`other_log`), or when the log's name is not a plain file name.
FilePath StageLogCopy(ArchiveEntryMap& entries, const FilePath& log,
                      const FilePath& other_log = FilePath());

}  // namespace reporter

// The installer log job ("type" "upload-vantle-log").
#pragma once

#include "jobs/archive_entries.h"

namespace reporter {

void UploadInstallerLogs();
// Copies the log beside itself as "<name>.upload" and maps its own name to
// the copy; the copy's path, or an empty path when nothing was copied.
FilePath StageLogCopy(ArchiveEntryMap& entries, const FilePath& log);

}  // namespace reporter

// Packing a set of files under chosen entry names, shared by the log jobs.
#pragma once

#include <map>
#include <string>

#include "platform/file_path.h"

namespace reporter {

// Entry name to the file packed under it; entry order is the map's order.
using ArchiveEntryMap = std::map<std::wstring, FilePath>;

// True when the archive was created, every entry added, the archive closed
// and put in place under its name (WriteWholeArchive); a failure leaves no
// archive behind.
bool PackEntries(const std::wstring& archive_path, const ArchiveEntryMap& entries);

}  // namespace reporter

// Packing a set of files under chosen entry names, shared by the log jobs.
#pragma once

#include <map>
#include <string>

#include "platform/file_path.h"

namespace reporter {

// Entry name to the file packed under it; entry order is the map's order.
using ArchiveEntryMap = std::map<std::wstring, FilePath>;

// True when the archive was created, every entry added and the archive closed.
bool PackEntries(const std::wstring& archive_path, const ArchiveEntryMap& entries);

// The machine identifier as a log job names its archive: the stored
// "MachineID", else the first PCI adapter's address, else empty.
std::wstring LogJobMachineId();

}  // namespace reporter

// The names of what one crash report leaves in "Dumps". A report name is
// "browser_<type>_<version>_<machine id>_<guid>_<shutdown>", the GUID 32
// lower-case hexadecimal digits; the other parts are plain file-name parts
// and may hold "_" themselves. A report's group is everything in "Dumps"
// named after it: the folder, the archive (and the archive's temporary name
// while it is written), the markers of a report kept for later, the full
// dump, and the hold of the crash job that still makes or sends it. Nothing else in "Dumps", and nothing that only looks like one of
// these, belongs to a group.
#pragma once

#include <string>
#include <string_view>

namespace reporter {

enum class GroupPart {
  kFolder,           // <name>
  kArchive,          // <name>.zip
  kPartialArchive,   // <name>.zip.partial, while the archive is written
  kPendingMarker,    // <name>.pending: not sent yet, to be sent later
  kAbandonedMarker,  // <name>.abandoned: given up, kept
  kFullDump,         // <name>-full.dmp
  kRunningHold,      // <name>.running: its crash job still runs (store/report_hold.h)
};

// True for a name the crash job gives a report folder.
bool IsReportName(std::wstring_view name);

struct GroupEntry {
  std::wstring report_name;
  GroupPart part = GroupPart::kFolder;
};

// The group an entry of "Dumps" belongs to and which of its parts it is;
// false for an entry of no group. Only a folder can be the report folder,
// and only a file any other part.
bool ParseGroupEntry(std::wstring_view entry_name, bool is_folder, GroupEntry* entry);

// The entry name of one part of a report's group; given the path of a
// report folder, the path of that part beside it. May throw std::bad_alloc.
std::wstring GroupPartName(std::wstring_view report_name, GroupPart part);

}  // namespace reporter

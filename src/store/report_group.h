// The names of reports and of what one crash report leaves in "Dumps". A
// report name is "browser_<type>_<version>_<machine id>_<guid>_<tail>", the
// GUID 32 lower-case hexadecimal digits; the other parts are plain file-name
// parts and may hold "_" themselves. The crash job names its report folder
// so, and the log jobs their archives (with ".zip"). A report's group is
// everything in "Dumps"
// named after it: the folder, the archive (and the archive's temporary name
// while it is written), the markers of a report kept for later and the full
// dump. Nothing else in "Dumps", and nothing that only looks like one of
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
};

// The version a report name carries when the browser gave none.
inline constexpr std::wstring_view kNoVersion = L"nover";

struct ReportNameParts {
  std::wstring type;  // the failed process's type, or the log job's own name
  std::wstring version;
  std::wstring machine_id;  // may be empty
  std::wstring guid;
  std::wstring tail;  // the crash report's shutdown value, or the log report's kind
};

// "browser_" and the parts joined by "_", an empty version as kNoVersion.
// Units a file name cannot hold become "_" (ToPlainFileName), and so does a
// trailing run of dots and spaces, which the file system would drop: the
// folder, archive, markers and full dump of one report always share one
// name. May throw std::bad_alloc.
std::wstring ComposeReportName(const ReportNameParts& parts);

// The parts of a report name; false for a name that is not one. Type and
// version are never empty, the machine identifier may be. Parts may hold
// "_", so a name has one reading: type and version end at the first "_"
// past their own first unit, the GUID is the last that leaves a tail. A
// composed name reads back as its parts (as composed) whenever type and
// version hold no "_" past their first unit, and the parts any name reads
// as compose that name again. May throw std::bad_alloc.
bool ParseReportName(std::wstring_view name, ReportNameParts* parts);

// True for a report name (ParseReportName), as the crash job gives a report
// folder.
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

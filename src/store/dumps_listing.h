// What "Dumps" holds, read as report groups (store/report_group.h). Entries
// of no group are not listed. A listing is only a view of one moment: other
// programs may add, send or remove reports while it is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/report_group.h"

namespace reporter {

struct GroupMember {
  GroupPart part;
  uint64_t bytes;       // a folder: every file below it
  uint64_t last_write;  // FILETIME units
};

struct ReportGroup {
  std::wstring report_name;
  std::vector<GroupMember> members;

  const GroupMember* Find(GroupPart part) const;
  bool Has(GroupPart part) const { return Find(part) != nullptr; }
  bool IsPending() const { return Has(GroupPart::kPendingMarker); }
  uint64_t Bytes() const;
  // When the group was written, in FILETIME units, which orders groups by
  // age: its archive's last write, else that of the archive being written,
  // else the latest of its members.
  uint64_t WrittenAt() const;
};

// Every report group of `dumps_dir`, by report name. `with_folder_sizes`
// also adds up what each report folder holds (its subfolders too).
// May throw std::bad_alloc.
std::vector<ReportGroup> ListReportGroups(const std::wstring& dumps_dir, bool with_folder_sizes);

}  // namespace reporter

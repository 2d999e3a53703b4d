/*
 * Reads a folder's entries and gathers them into report groups, one per report name.
 * ListReportGroups first makes a one-member group of each entry whose name parses, then sorts by
 * name and merges neighbours. The groups answer questions of size and age from the members
 * recorded then, without going back to the disk.
 */
#include "store/dumps_listing.h"

#include <windows.h>

#include <algorithm>

#include "platform/directory_walker.h"
#include "platform/file_path.h"

namespace reporter {
namespace {

// Report folders hold three files; anything deeper than this is not the
// program's and is not worth the walk.
constexpr int kDeepestFolderWalk = 8;

// Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and low 5
// give 4294967301.
uint64_t Combine(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

bool IsFolder(const WIN32_FIND_DATAW& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Linked folders are not entered: what they lead to is not in "Dumps".
bool IsLink(const WIN32_FIND_DATAW& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The caller starts at depth 1, so files in a folder at depth 8 still count but its subfolders are
// not entered.
uint64_t FolderBytes(const FilePath& folder, int depth) {
  uint64_t total = 0;
  DirectoryWalker walker(folder, L"*");
  for (FilePath entry = walker.NextEntry(); !entry.empty(); entry = walker.NextEntry()) {
    const WIN32_FIND_DATAW info = walker.EntryInfo();
    if (!IsFolder(info)) {
      total += Combine(info.nFileSizeHigh, info.nFileSizeLow);
    } else if (!IsLink(info) && depth < kDeepestFolderWalk) {
      total += FolderBytes(entry, depth + 1);
    }
  }
  return total;
}

}  // namespace

// The pointer leads into `members` and is good only until that vector changes or goes away.
const GroupMember* ReportGroup::Find(GroupPart part) const {
  for (const GroupMember& member : members) {
    if (member.part == part) return &member;
  }
  return nullptr;
}

uint64_t ReportGroup::Bytes() const {
  uint64_t total = 0;
  for (const GroupMember& member : members) total += member.bytes;
  return total;
}

// A marker rewritten later does not make a report younger: with the archive at 100 and the marker
// at 500 the result is 100. A group without members gives 0.
uint64_t ReportGroup::WrittenAt() const {
  if (const GroupMember* archive = Find(GroupPart::kArchive)) return archive->last_write;
  if (const GroupMember* partial = Find(GroupPart::kPartialArchive)) return partial->last_write;
  uint64_t latest = 0;
  for (const GroupMember& member : members) latest = std::max(latest, member.last_write);
  return latest;
}

std::vector<ReportGroup> ListReportGroups(const std::wstring& dumps_dir, bool with_folder_sizes) {
  std::vector<ReportGroup> groups;
  DirectoryWalker walker(FilePath(dumps_dir), L"*");
  GroupEntry entry;
  for (FilePath path = walker.NextEntry(); !path.empty(); path = walker.NextEntry()) {
    const WIN32_FIND_DATAW info = walker.EntryInfo();
    const bool folder = IsFolder(info);
    if (!ParseGroupEntry(path.LastComponent().Text(), folder, &entry)) continue;
    GroupMember member{
        entry.part, 0,
        Combine(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)};
    if (!folder) {
      member.bytes = Combine(info.nFileSizeHigh, info.nFileSizeLow);
    } else if (with_folder_sizes && !IsLink(info)) {
      // Without this walk a folder counts as 0 bytes, so Bytes() then covers only the group's
      // files.
      member.bytes = FolderBytes(path, 1);
    }
    ReportGroup group;
    group.report_name = entry.report_name;
    group.members.push_back(member);
    groups.push_back(std::move(group));
  }
  // One group per name: the members of equal names are gathered.
  std::sort(groups.begin(), groups.end(), [](const ReportGroup& a, const ReportGroup& b) {
    return a.report_name < b.report_name;
  });
  // Relies on the sort: equal names are adjacent, so comparing with the last gathered group is
  // enough. An archive, a marker and a folder of one report become one group of three members.
  std::vector<ReportGroup> gathered;
  for (ReportGroup& group : groups) {
    if (!gathered.empty() && gathered.back().report_name == group.report_name) {
      gathered.back().members.push_back(group.members.front());
    } else {
      gathered.push_back(std::move(group));
    }
  }
  return gathered;
}

}  // namespace reporter

#include "store/dumps_bounds.h"

#include <windows.h>

#include <algorithm>
#include <exception>

#include "store/marker_claim.h"
#include "store/report_group.h"
#include "platform/file_ops.h"
#include "platform/file_path.h"

namespace reporter {
namespace {

// Removed first: the archive, which another program may hold open; the
// pending marker last, so an interrupted removal leaves a marker without
// its archive, which the next pass removes.
constexpr GroupPart kRemovalParts[] = {
    GroupPart::kArchive, GroupPart::kPartialArchive,  GroupPart::kFullDump,
    GroupPart::kFolder,  GroupPart::kAbandonedMarker,
};

bool RemoveGroup(const std::wstring& dumps_dir, const ReportGroup& group) {
  // Claimed, whatever the listing said: a marker held by another program
  // is being sent, and one made since the listing has the group wait for
  // the pending groups' turn.
  MarkerClaim claim;
  const std::wstring marker =
      dumps_dir + L"\\" + GroupPartName(group.report_name, GroupPart::kPendingMarker);
  const ClaimResult state = claim.Take(marker);
  if (state == ClaimResult::kBusy) return false;
  if (state == ClaimResult::kClaimed && !group.IsPending()) return false;
  for (GroupPart part : kRemovalParts) {
    const FilePath path(dumps_dir + L"\\" + GroupPartName(group.report_name, part));
    const bool removed = RemovePath(path, part == GroupPart::kFolder);
    if (part == GroupPart::kArchive && !removed) return false;
  }
  if (claim.held()) claim.Remove();
  return true;
}

}  // namespace

std::vector<const ReportGroup*> RemovalOrder(const std::vector<ReportGroup>& groups,
                                             const std::wstring& kept_report) {
  std::vector<const ReportGroup*> order;
  for (const ReportGroup& group : groups) {
    if (group.report_name != kept_report) order.push_back(&group);
  }
  std::sort(order.begin(), order.end(), [](const ReportGroup* a, const ReportGroup* b) {
    if (a->IsPending() != b->IsPending()) return !a->IsPending();
    if (a->WrittenAt() != b->WrittenAt()) return a->WrittenAt() < b->WrittenAt();
    return a->report_name < b->report_name;
  });
  return order;
}

uint32_t BoundDumps(const std::wstring& dumps_dir, const DumpsBounds& bounds,
                    const std::wstring& kept_report) noexcept {
  if (bounds.most_groups == 0 && bounds.most_bytes == 0) return 0;
  uint32_t removed = 0;
  try {
    const std::vector<ReportGroup> groups = ListReportGroups(dumps_dir, bounds.most_bytes != 0);
    uint64_t count = groups.size();
    uint64_t bytes = 0;
    for (const ReportGroup& group : groups) bytes += group.Bytes();
    auto over = [&] {
      return (bounds.most_groups != 0 && count > bounds.most_groups) ||
             (bounds.most_bytes != 0 && bytes > bounds.most_bytes);
    };
    for (const ReportGroup* group : RemovalOrder(groups, kept_report)) {
      if (!over()) break;
      if (!RemoveGroup(dumps_dir, *group)) continue;
      ++removed;
      --count;
      bytes -= std::min(bytes, group->Bytes());
    }
  } catch (const std::exception&) {
    // Out of memory: "Dumps" stays as large as it is until the next run.
  }
  return removed;
}

}  // namespace reporter

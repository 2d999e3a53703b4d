#include "store/dumps_bounds.h"

#include <windows.h>

#include <algorithm>
#include <exception>

#include "platform/file_ops.h"
#include "platform/file_path.h"
#include "store/marker_claim.h"
#include "store/report_group.h"
#include "store/report_hold.h"

namespace reporter {
namespace {

// Removed first: the archive, which another program may hold open; the
// pending marker last, so an interrupted removal leaves a marker without
// its archive, which the next pass removes. A hold file left behind goes
// last of all, through its claim.
constexpr GroupPart kRemovalParts[] = {
    GroupPart::kArchive, GroupPart::kPartialArchive,  GroupPart::kFullDump,
    GroupPart::kFolder,  GroupPart::kAbandonedMarker,
};

std::wstring PartPath(const std::wstring& dumps_dir, const ReportGroup& group, GroupPart part) {
  return dumps_dir + L"\\" + GroupPartName(group.report_name, part);
}

// A crash job holds the group now, by its hold file or, where it could make
// none, by its folder. Asked of the disk, not of the listing, which may
// have been made before the hold or missed it. A pending group's folder is
// not opened to ask: its job has marked it and is at its very end, and any
// open handle holds up a concurrent pass's removal of a sent report's
// folder under Wine (tests/wine-gaps.md); RemoveGroup still asks before it
// touches one.
bool IsHeld(const std::wstring& dumps_dir, const ReportGroup& group) {
  MarkerClaim probe;
  if (probe.Take(PartPath(dumps_dir, group, GroupPart::kRunningHold)) == ClaimResult::kBusy) {
    return true;
  }
  return !group.IsPending() && IsReportFolderHeld(PartPath(dumps_dir, group, GroupPart::kFolder));
}

bool RemoveGroup(const std::wstring& dumps_dir, const ReportGroup& group) {
  // The hold is made before anything else of the group and goes only when
  // its job ends: claimed here, it is one left behind, or there is none and
  // the job has ended or holds its folder instead.
  MarkerClaim hold;
  if (hold.Take(PartPath(dumps_dir, group, GroupPart::kRunningHold)) == ClaimResult::kBusy) {
    return false;
  }
  // A job that could make no hold file holds its folder from before the
  // folder holds anything: held now, nothing of the group is touched.
  if (IsReportFolderHeld(PartPath(dumps_dir, group, GroupPart::kFolder))) return false;
  // Claimed, whatever the listing said: a marker held by another program
  // is being sent, and one made since the listing has the group wait for
  // the pending groups' turn.
  MarkerClaim claim;
  const ClaimResult state = claim.Take(PartPath(dumps_dir, group, GroupPart::kPendingMarker));
  if (state == ClaimResult::kBusy) return false;
  if (state == ClaimResult::kClaimed && !group.IsPending()) return false;
  for (GroupPart part : kRemovalParts) {
    const FilePath path(PartPath(dumps_dir, group, part));
    const bool removed = RemovePath(path, part == GroupPart::kFolder);
    if (part == GroupPart::kArchive && !removed) return false;
  }
  if (claim.held()) claim.Remove();
  if (hold.held()) hold.Remove();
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
    std::vector<ReportGroup> groups = ListReportGroups(dumps_dir, bounds.most_bytes != 0);
    // The running report's own group counts: its job is the one ending now.
    groups.erase(std::remove_if(groups.begin(), groups.end(),
                                [&](const ReportGroup& group) {
                                  return group.report_name != kept_report &&
                                         IsHeld(dumps_dir, group);
                                }),
                 groups.end());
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

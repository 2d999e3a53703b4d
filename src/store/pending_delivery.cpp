#include "store/pending_delivery.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "store/dumps_folder.h"
#include "store/dumps_listing.h"
#include "store/marker_claim.h"
#include "store/pending_marker.h"
#include "platform/utc_time.h"
#include "store/report_group.h"
#include "platform/unique_handle.h"
#include "platform/system_path.h"

namespace reporter {
namespace {

struct Candidate {
  std::wstring report_name;
  std::wstring marker_path;
  // The pass goes oldest first by this: the first attempt's time as the
  // marker held it when listed, else the group's last write.
  int64_t first_attempt_time;
};

std::wstring InDumps(const DeliveryPass& pass, const std::wstring& name) {
  return pass.dumps_dir + L"\\" + name;
}

// The order alone: what the marker holds decides nothing before its claim.
bool PeekFirstAttempt(const std::wstring& marker_path, int64_t* first) {
  std::string text;
  if (!PeekMarkerText(marker_path, &text)) return false;
  const PendingMarker marker = ParsePendingMarker(text);
  if (marker.first_known) *first = marker.first;
  return true;
}

std::vector<Candidate> PendingCandidates(const DeliveryPass& pass) {
  std::vector<Candidate> candidates;
  for (const ReportGroup& group : ListReportGroups(pass.dumps_dir, false)) {
    if (!group.IsPending()) continue;
    Candidate candidate{group.report_name,
                        InDumps(pass, GroupPartName(group.report_name, GroupPart::kPendingMarker)),
                        FileTimeToUtcSeconds(group.WrittenAt())};
    if (!PeekFirstAttempt(candidate.marker_path, &candidate.first_attempt_time)) continue;
    candidates.push_back(std::move(candidate));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return a.first_attempt_time < b.first_attempt_time;
                   });
  return candidates;
}

enum class Attempt { kSkipped, kSent, kFailed };

// The archive's last write, for a marker whose first time cannot be read.
int64_t ArchiveTime(HANDLE archive, int64_t fallback) {
  FILETIME written;
  if (!::GetFileTime(archive, nullptr, nullptr, &written)) return fallback;
  return FileTimeToUtcSeconds(written);
}

Attempt TryReport(const DeliveryPass& pass, const Candidate& candidate,
                  DeliveryOutcome* outcome) {
  const std::wstring& report_name = candidate.report_name;
  MarkerClaim claim;
  if (claim.Take(candidate.marker_path) != ClaimResult::kClaimed) return Attempt::kSkipped;
  std::string text;
  if (!claim.ReadText(&text)) return Attempt::kSkipped;
  const PendingMarker marker = ParsePendingMarker(text);

  const std::wstring archive_path = InDumps(pass, GroupPartName(report_name, GroupPart::kArchive));
  // Readers may share the archive, writers may not: a half-written archive
  // is never sent, and the group cannot be removed under the upload.
  UniqueFileHandle archive(::CreateFileW(SystemPath(archive_path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!archive) {
    const DWORD error = ::GetLastError();
    // Nothing is left to send: the marker goes, the rest of the group stays.
    // A marker that cannot be removed now is found without its archive
    // again by the next pass.
    if (error == ERROR_FILE_NOT_FOUND) claim.Remove();
    return Attempt::kSkipped;
  }
  const int64_t now = pass.clock();
  if (!IsAttemptDue(marker, now)) return Attempt::kSkipped;

  if (pass.upload(archive_path)) {
    // Sent is sent, whatever stays behind: a marker that cannot be removed
    // has its archive sent again by a later pass, and a folder that stays is
    // a group like any other, which the bounds remove in time.
    claim.Remove();
    RemoveReportFolder(InDumps(pass, report_name));
    ++outcome->sent;
    return Attempt::kSent;
  }
  ++outcome->failed;
  const PendingMarker next = AfterFailedAttempt(marker, now, ArchiveTime(archive.get(), now));
  // A marker that could not be rewritten still counts the attempts before
  // this one: giving the report up on a count the marker does not hold
  // would be a guess.
  if (!claim.Rewrite(FormatPendingMarker(next))) return Attempt::kFailed;
  if (next.attempts >= pass.pending_attempts &&
      claim.RenameTo(InDumps(pass, GroupPartName(report_name, GroupPart::kAbandonedMarker)))) {
    ++outcome->abandoned;
  }
  return Attempt::kFailed;
}

}  // namespace

DeliveryOutcome RunDeliveryPass(const DeliveryPass& pass) noexcept {
  DeliveryOutcome outcome;
  try {
    uint32_t tried = 0;
    for (const Candidate& candidate : PendingCandidates(pass)) {
      if (tried >= pass.per_run) break;
      const Attempt attempt = TryReport(pass, candidate, &outcome);
      if (attempt == Attempt::kSkipped) continue;
      ++tried;
      if (attempt == Attempt::kFailed) break;
    }
  } catch (const std::exception&) {
    // Out of memory: a claim is let go by its owner, and a marker is either
    // as it was or rewritten whole.
  }
  return outcome;
}

}  // namespace reporter

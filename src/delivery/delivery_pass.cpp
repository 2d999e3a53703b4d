#include "delivery/delivery_pass.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "platform/system_path.h"
#include "platform/unique_handle.h"
#include "platform/utc_time.h"
#include "store/dumps_folder.h"
#include "store/dumps_listing.h"
#include "store/marker_claim.h"
#include "store/pending_marker.h"
#include "store/report_group.h"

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

// What one attempt came to; CountAttempt tells them apart.
enum class Attempt {
  kSkipped,      // claimed elsewhere, being written, gone or not due: nothing tried
  kSent,         // the marker and the folder go
  kRefused,      // refused for good and given up; the endpoint answers, so the pass goes on
  kRefusedKept,  // refused for good, its marker kept where it could not be renamed
  kFailed,       // counted in the marker, which is kept; ends the pass
  kGivenUp,      // failed, and that was its last attempt; ends the pass
};

// The archive's last write, for a marker whose first time cannot be read.
int64_t ArchiveTime(HANDLE archive, int64_t fallback) {
  FILETIME written;
  if (!::GetFileTime(archive, nullptr, nullptr, &written)) return fallback;
  return FileTimeToUtcSeconds(written);
}

// One attempt at one report; the clock is read once for it.
Attempt TryReport(const DeliveryPass& pass, const Candidate& candidate) {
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
  if (!IsAttemptDue(marker, now, pass.first_backoff_seconds)) return Attempt::kSkipped;

  const UploadOutcome upload = pass.upload(archive_path);
  if (upload.sent) {
    // Sent is sent, whatever stays behind: a marker that cannot be removed
    // has its archive sent again by a later pass, and a folder that stays is
    // a group like any other, which the bounds remove in time.
    claim.Remove();
    RemoveReportFolder(InDumps(pass, report_name));
    return Attempt::kSent;
  }
  const bool refused = IsRefusedForGood(upload);
  // The answer's Retry-After counts from the attempt's one reading of the
  // clock: a wait asked for counts from no later than it was asked.
  const PendingMarker next = AfterFailedAttempt(marker, now, ArchiveTime(archive.get(), now),
                                                EarliestNextAttempt(upload, now));
  // A marker that could not be rewritten still counts the attempts before
  // this one: giving the report up on a count the marker does not hold
  // would be a guess. A refused archive is given up whatever the count.
  if (!claim.Rewrite(FormatPendingMarker(next)) && !refused) return Attempt::kFailed;
  const bool given_up =
      (refused || next.attempts >= pass.pending_attempts) &&
      claim.RenameTo(InDumps(pass, GroupPartName(report_name, GroupPart::kAbandonedMarker)));
  if (refused) return given_up ? Attempt::kRefused : Attempt::kRefusedKept;
  return given_up ? Attempt::kGivenUp : Attempt::kFailed;
}

// Counts the attempt; true when the pass goes on after it.
bool CountAttempt(Attempt attempt, DeliveryOutcome* outcome) {
  switch (attempt) {
    case Attempt::kSkipped:
      return true;
    case Attempt::kSent:
      ++outcome->tried;
      ++outcome->sent;
      return true;
    case Attempt::kRefused:
      ++outcome->abandoned;
      [[fallthrough]];
    case Attempt::kRefusedKept:
      ++outcome->tried;
      return true;
    case Attempt::kGivenUp:
      ++outcome->abandoned;
      [[fallthrough]];
    case Attempt::kFailed:
      ++outcome->tried;
      ++outcome->failed;
      return false;
  }
  return false;
}

}  // namespace

DeliveryOutcome RunDeliveryPass(const DeliveryPass& pass) noexcept {
  DeliveryOutcome outcome;
  try {
    for (const Candidate& candidate : PendingCandidates(pass)) {
      if (outcome.tried >= pass.per_run) break;
      if (!CountAttempt(TryReport(pass, candidate), &outcome)) break;
    }
  } catch (const std::exception&) {
    // Out of memory: a claim is let go by its owner, and a marker is either
    // as it was or rewritten whole.
  }
  return outcome;
}

}  // namespace reporter

#include "store/kept_reports.h"

#include <windows.h>

#include <exception>
#include <vector>

#include "platform/file_ops.h"
#include "platform/file_path.h"
#include "platform/utc_time.h"
#include "store/dumps_bounds.h"
#include "store/dumps_folder.h"
#include "store/marker_claim.h"
#include "store/pending_delivery.h"
#include "store/pending_marker.h"
#include "store/report_group.h"
#include "store/store_settings.h"

namespace reporter {
namespace {

void Deliver(const StoreSettings& settings) {
  uint32_t left = settings.pending_per_run;
  for (const std::wstring& dumps_dir : ExistingDumpsFolders()) {
    if (left == 0) break;
    DeliveryPass pass;
    pass.dumps_dir = dumps_dir;
    pass.pending_attempts = settings.pending_attempts;
    pass.per_run = left;
    pass.first_backoff_seconds = settings.pending_backoff_minutes * 60;
    pass.upload = UploadReportArchive;
    pass.clock = CurrentUtcSeconds;
    const DeliveryOutcome outcome = RunDeliveryPass(pass);
    // The endpoint did not take an upload: the other place waits too.
    if (outcome.failed != 0) break;
    left -= outcome.tried < left ? outcome.tried : left;
  }
}

void Bound(const std::wstring& current_report, const StoreSettings& settings) {
  for (const std::wstring& dumps_dir : ExistingDumpsFolders()) {
    BoundDumps(dumps_dir, settings.bounds, current_report);
  }
}

}  // namespace

void MarkReportPending(const std::wstring& report_dir, const std::wstring& archive_path,
                       const UploadOutcome& upload, const StoreSettings& settings) noexcept {
  try {
    if (!FileExists(FilePath(archive_path))) return;
    // With a single attempt allowed, the one that failed was the last; an
    // archive the endpoint refused for good is never tried again.
    const GroupPart part = settings.pending_attempts <= 1 || IsRefusedForGood(upload)
                               ? GroupPart::kAbandonedMarker
                               : GroupPart::kPendingMarker;
    const int64_t now = CurrentUtcSeconds();
    // Not looked at: a report whose marker could not be written stays kept
    // as it is, which is all that is left to do for it.
    WriteNewMarker(GroupPartName(report_dir, part),
                   FormatPendingMarker(FirstAttemptMarker(now, EarliestNextAttempt(upload, now))));
  } catch (const std::exception&) {
    // Out of memory: the report stays kept, unmarked.
  }
}

void DeliverPendingReports(const StoreSettings& settings) noexcept {
  try {
    if (settings.resend_pending) Deliver(settings);
  } catch (const std::exception&) {
    // Out of memory: the reports wait for the next pass.
  }
}

void BoundReports(const std::wstring& current_report, const StoreSettings& settings) noexcept {
  try {
    Bound(current_report, settings);
  } catch (const std::exception&) {
    // Out of memory: "Dumps" stays as large as it is until the next run.
  }
}

void DeliverAndBoundExistingDumps(const StoreSettings& settings) noexcept {
  try {
    if (!settings.resend_pending) return;
    Deliver(settings);
    Bound(std::wstring(), settings);
  } catch (const std::exception&) {
    // Out of memory: the reports wait for the next pass.
  }
}

}  // namespace reporter

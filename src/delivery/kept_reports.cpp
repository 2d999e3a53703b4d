#include "delivery/kept_reports.h"

#include <windows.h>

#include <exception>

#include "delivery/retry_rules.h"
#include "platform/file_ops.h"
#include "platform/file_path.h"
#include "platform/utc_time.h"
#include "store/dumps_bounds.h"
#include "store/dumps_folder.h"
#include "store/marker_claim.h"
#include "store/pending_marker.h"
#include "store/report_group.h"

namespace reporter {
namespace {

void Deliver(const StoreSettings& settings, const UploadSettings& upload_settings) {
  DeliverToPlaces(
      ExistingDumpsFolders(), settings,
      [&upload_settings](const std::wstring& archive_path) {
        return UploadReportArchive(archive_path, upload_settings);
      },
      CurrentUtcSeconds);
}

void Bound(const std::wstring& current_report, const StoreSettings& settings) {
  for (const std::wstring& dumps_dir : ExistingDumpsFolders()) {
    BoundDumps(dumps_dir, settings.bounds, current_report);
  }
}

}  // namespace

void MarkReportPending(const std::wstring& report_dir, const std::wstring& archive_path,
                       const UploadOutcome& upload, const StoreSettings& settings,
                       int64_t now) noexcept {
  try {
    if (!FileExists(FilePath(archive_path))) return;
    // With a single attempt allowed, the one that failed was the last; an
    // archive the endpoint refused for good is never tried again.
    const GroupPart part = settings.pending_attempts <= 1 || IsRefusedForGood(upload)
                               ? GroupPart::kAbandonedMarker
                               : GroupPart::kPendingMarker;
    // Not looked at: a report whose marker could not be written stays kept
    // as it is, which is all that is left to do for it.
    WriteNewMarker(GroupPartName(report_dir, part),
                   FormatPendingMarker(FirstAttemptMarker(now, EarliestNextAttempt(upload, now))));
  } catch (const std::exception&) {
    // Out of memory: the report stays kept, unmarked.
  }
}

DeliveryOutcome DeliverToPlaces(const std::vector<std::wstring>& places,
                                const StoreSettings& settings,
                                const std::function<UploadOutcome(const std::wstring&)>& upload,
                                const std::function<int64_t()>& clock) noexcept {
  DeliveryOutcome total;
  try {
    for (const std::wstring& dumps_dir : places) {
      if (total.tried >= settings.pending_per_run) break;
      DeliveryPass pass;
      pass.dumps_dir = dumps_dir;
      pass.pending_attempts = settings.pending_attempts;
      // What the places before took of the run's share is gone.
      pass.per_run = settings.pending_per_run - total.tried;
      pass.first_backoff_seconds = settings.pending_backoff_minutes * 60;
      pass.upload = upload;
      pass.clock = clock;
      const DeliveryOutcome outcome = RunDeliveryPass(pass);
      total.sent += outcome.sent;
      total.failed += outcome.failed;
      total.abandoned += outcome.abandoned;
      total.tried += outcome.tried;
      if (outcome.failed != 0) break;
    }
  } catch (const std::exception&) {
    // Out of memory: the reports wait for the next pass.
  }
  return total;
}

void DeliverPendingReports(const StoreSettings& settings,
                           const UploadSettings& upload_settings) noexcept {
  try {
    if (settings.resend_pending) Deliver(settings, upload_settings);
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

void DeliverAndBoundExistingDumps(const StoreSettings& settings,
                                  const UploadSettings& upload_settings) noexcept {
  try {
    if (!settings.resend_pending) return;
    Deliver(settings, upload_settings);
    Bound(std::wstring(), settings);
  } catch (const std::exception&) {
    // Out of memory: the reports wait for the next pass.
  }
}

}  // namespace reporter

#include "store/kept_reports.h"

#include <windows.h>

#include <exception>

#include "store/dumps_bounds.h"
#include "store/dumps_folder.h"
#include "store/marker_claim.h"
#include "store/pending_delivery.h"
#include "store/pending_marker.h"
#include "platform/utc_time.h"
#include "store/store_settings.h"
#include "store/report_group.h"
#include "net/report_upload.h"
#include "platform/system_path.h"

namespace reporter {
namespace {

bool IsFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(SystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(SystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void Deliver(const std::wstring& dumps_dir, const StoreSettings& settings) {
  DeliveryPass pass;
  pass.dumps_dir = dumps_dir;
  pass.pending_attempts = settings.pending_attempts;
  pass.per_run = settings.pending_per_run;
  pass.upload = UploadReportArchive;
  pass.clock = CurrentUtcSeconds;
  RunDeliveryPass(pass);
}

}  // namespace

void MarkReportPending(const std::wstring& report_dir, const std::wstring& archive_path,
                       const StoreSettings& settings) noexcept {
  try {
    if (!IsFile(archive_path)) return;
    // With a single attempt allowed, the one that failed was the last.
    const GroupPart part =
        settings.pending_attempts <= 1 ? GroupPart::kAbandonedMarker : GroupPart::kPendingMarker;
    // Not looked at: a report whose marker could not be written stays kept
    // as it is, which is all that is left to do for it.
    WriteNewMarker(GroupPartName(report_dir, part),
                   FormatPendingMarker(FirstAttemptMarker(CurrentUtcSeconds())));
  } catch (const std::exception&) {
    // Out of memory: the report stays kept, unmarked.
  }
}

void DeliverPendingReports(const std::wstring& dumps_dir, const StoreSettings& settings) noexcept {
  try {
    if (settings.resend_pending) Deliver(dumps_dir, settings);
  } catch (const std::exception&) {
    // Out of memory: the reports wait for the next pass.
  }
}

void BoundReports(const std::wstring& dumps_dir, const std::wstring& current_report,
                  const StoreSettings& settings) noexcept {
  BoundDumps(dumps_dir, settings.bounds, current_report);
}

void DeliverAndBoundExistingDumps(const StoreSettings& settings) noexcept {
  try {
    if (!settings.resend_pending) return;
    std::wstring dumps_dir;
    if (!DumpsFolderPath(&dumps_dir) || !IsFolder(dumps_dir)) return;
    Deliver(dumps_dir, settings);
    BoundDumps(dumps_dir, settings.bounds, std::wstring());
  } catch (const std::exception&) {
    // Out of memory: the reports wait for the next pass.
  }
}

}  // namespace reporter

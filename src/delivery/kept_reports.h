// Crash reports that could not be sent: the steps the jobs take for them.
// A report whose upload failed is marked pending; delivery passes send it
// later, with a back-off; and "Dumps" is kept within its bounds. Passes
// and bounds look after both places of "Dumps" (store/dumps_folder.h), each
// bounded on its own. Each step takes the settings its job read once
// (store/store_settings.h, net/report_settings.h) and never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "delivery/delivery_pass.h"
#include "net/report_settings.h"
#include "net/report_upload.h"
#include "store/store_settings.h"

namespace reporter {

// The crash job's own upload of the report in `report_dir` failed at `now`
// with `upload`: writes its pending marker beside the folder (with the
// earliest next attempt a Retry-After asked for), or its abandoned marker
// when the endpoint refused the archive for good or no attempt is left;
// nothing when `archive_path` is missing. A marker that cannot be written
// leaves the report as it is, kept and not marked.
void MarkReportPending(const std::wstring& report_dir, const std::wstring& archive_path,
                       const UploadOutcome& upload, const StoreSettings& settings,
                       int64_t now) noexcept;

// Delivery passes over `places`, in their order, each with `upload` and
// `clock` (DeliveryPass). PendingPerRun bounds the uploads of all places
// together, and the first failed upload ends the delivery: the endpoint did
// not take it, so the next place waits too. ResendPending is not looked at.
DeliveryOutcome DeliverToPlaces(const std::vector<std::wstring>& places,
                                const StoreSettings& settings,
                                const std::function<UploadOutcome(const std::wstring&)>& upload,
                                const std::function<int64_t()>& clock) noexcept;

// DeliverToPlaces over every place of "Dumps" that exists, with the report
// upload and the system clock, when ResendPending is 1.
void DeliverPendingReports(const StoreSettings& settings,
                           const UploadSettings& upload_settings) noexcept;

// Keeps every place of "Dumps" that exists within KeepReports and
// DumpsLimitMB, each on its own, never removing the group of
// `current_report` (a report name, or empty).
void BoundReports(const std::wstring& current_report, const StoreSettings& settings) noexcept;

// The end of the statistics pings: when ResendPending is 1, a delivery pass
// and then the bounds, over the places of "Dumps" that exist. Nothing is
// created.
void DeliverAndBoundExistingDumps(const StoreSettings& settings,
                                  const UploadSettings& upload_settings) noexcept;

}  // namespace reporter

// Crash reports that could not be sent: the steps the jobs take for them.
// A report whose upload failed is marked pending; delivery passes send it
// later, with a back-off; and "Dumps" is kept within its bounds. Each step
// takes the settings its job read once (store/store_settings.h) and never
// throws.
#pragma once

#include <string>

#include "store/store_settings.h"

namespace reporter {

// The crash job's own upload of the report in `report_dir` failed: writes
// its pending marker beside the folder, unless `archive_path` is missing. A
// marker that cannot be written leaves the report as it is, kept and not
// marked.
void MarkReportPending(const std::wstring& report_dir, const std::wstring& archive_path,
                       const StoreSettings& settings) noexcept;

// A delivery pass over `dumps_dir`, when ResendPending is 1.
void DeliverPendingReports(const std::wstring& dumps_dir, const StoreSettings& settings) noexcept;

// Keeps `dumps_dir` within KeepReports and DumpsLimitMB, never removing the
// group of `current_report` (a report name, or empty).
void BoundReports(const std::wstring& dumps_dir, const std::wstring& current_report,
                  const StoreSettings& settings) noexcept;

// The end of the statistics pings: when ResendPending is 1 and "Dumps"
// beside the executable exists, a delivery pass over it and then its
// bounds. Nothing is created.
void DeliverAndBoundExistingDumps(const StoreSettings& settings) noexcept;

}  // namespace reporter

// The settings of reports kept for later and of the bounds of "Dumps", each
// a built-in value that reporter.ini beside the executable overrides
// (section [Settings]). A value that is not a plain decimal number in its
// range keeps the built-in value.
#pragma once

#include <cstdint>
#include <string>

#include "store/dumps_bounds.h"

namespace reporter {

struct StoreSettings {
  bool resend_pending;        // ResendPending, 0 or 1: delivery passes run
  uint32_t pending_attempts;  // PendingAttempts, 1 to 1000: tries in all, the first included
  uint32_t pending_per_run;   // PendingPerRun, 1 to 1000: uploads one pass tries at most
  // PendingBackoffMinutes, 0 to 1440: the first back-off step, doubled for
  // every later try; 0: a kept report is due at every pass.
  uint32_t pending_backoff_minutes;
  // most_groups: KeepReports, 0 to 1000000 groups; most_bytes: DumpsLimitMB,
  // 0 to 4194304 (4 TiB), in bytes. 0: no limit.
  DumpsBounds bounds;
};

constexpr uint32_t kMostPendingAttempts = 1000;
constexpr uint32_t kMostPendingPerRun = 1000;
constexpr uint32_t kLongestPendingBackoffMinutes = 1440;
constexpr uint32_t kMostKeptReports = 1000000;
constexpr uint32_t kLargestDumpsLimitMb = 4194304;

// Reads them all from `ini` (a settings file's path; empty: none). Never
// throws.
StoreSettings ReadStoreSettings(const std::wstring& ini) noexcept;
// From the program's own reporter.ini; a job does so once and passes them
// on. Never throws.
StoreSettings ReadStoreSettings() noexcept;

}  // namespace reporter

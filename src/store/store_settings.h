// The settings of reports kept for later and of the bounds of "Dumps", each
// a built-in value that reporter.ini beside the executable overrides
// (section [Settings]). A value that is not a plain decimal number in its
// range keeps the built-in value.
#pragma once

#include <cstdint>

#include "store/dumps_bounds.h"

namespace reporter {

struct StoreSettings {
  bool resend_pending;        // ResendPending, 0 or 1: delivery passes run
  uint32_t pending_attempts;  // PendingAttempts, 1 to 1000: tries in all, the first included
  uint32_t pending_per_run;   // PendingPerRun, 1 to 1000: uploads one pass tries at most
  // most_groups: KeepReports, 0 to 1000000 groups; most_bytes: DumpsLimitMB,
  // 0 to 4194304 (4 TiB), in bytes. 0: no limit.
  DumpsBounds bounds;
};

constexpr uint32_t kMostPendingAttempts = 1000;
constexpr uint32_t kMostPendingPerRun = 1000;
constexpr uint32_t kMostKeptReports = 1000000;
constexpr uint32_t kLargestDumpsLimitMb = 4194304;

// Reads all five once; a job does so once and passes them on. Never throws.
StoreSettings ReadStoreSettings() noexcept;

}  // namespace reporter

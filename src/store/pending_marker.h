// The text of a pending marker, "<report name>.pending" in "Dumps": UTF-8
// lines "name=value", each ended by "\n":
//
//   attempts=<uploads tried so far, 1 or more>
//   first=<UTC time of the first attempt, YYYY-MM-DDThh:mm:ssZ>
//   last=<UTC time of the latest attempt>
//
// A marker comes from disk and may hold anything: a torn write, garbage, a
// clock from another century. Reading it never fails; what cannot be read
// takes the value that keeps the report pending and due soonest. Times are
// seconds since 1970-01-01 00:00:00 UTC (platform/utc_time.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace reporter {

struct PendingMarker {
  uint32_t attempts = 1;     // 1 when absent, not a plain decimal or 0
  bool first_known = false;  // false: order by the archive's last write
  int64_t first = 0;
  bool last_known = false;  // false: due now
  int64_t last = 0;
};

// The marker of a report whose first upload failed at `now`.
PendingMarker FirstAttemptMarker(int64_t now);

// Reads whatever a marker holds; the first line of each name counts and
// unknown lines are passed over.
PendingMarker ParsePendingMarker(std::string_view text);
// The marker's text; an unknown first time is written as `first` anyway
// (the caller fills it). May throw std::bad_alloc.
std::string FormatPendingMarker(const PendingMarker& marker);

// The back-off after `attempts` tries: 15 minutes doubled for every try
// after the first, at most 24 hours. Defined for every value (0 as 1).
uint32_t BackoffSeconds(uint32_t attempts);
// True when the next attempt is due at `now`: once the back-off after
// `last` has passed, or at once when `last` is unknown, before 1970 or later
// than `now` (a clock set back must not hold a report for ever).
bool IsAttemptDue(const PendingMarker& marker, int64_t now);

// The marker after one more failed attempt at `now`; `fallback_first` stands
// for a first time that could not be read. The count stops at its maximum.
PendingMarker AfterFailedAttempt(const PendingMarker& marker, int64_t now, int64_t fallback_first);

}  // namespace reporter

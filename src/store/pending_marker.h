// The text of a pending marker, "<report name>.pending" in "Dumps": UTF-8
// lines "name=value", each ended by "\n":
//
//   attempts=<uploads tried so far, 1 or more>
//   first=<UTC time of the first attempt, YYYY-MM-DDThh:mm:ssZ>
//   last=<UTC time of the latest attempt>
//   not_before=<UTC time before which the server asked not to be tried>
//
// The last line is there only when the latest answer carried a Retry-After
// (delivery/retry_rules.h); readers that do not know a line pass it over.
//
// A marker comes from disk and may hold anything: a torn write, garbage, a
// clock from another century. Reading it never fails; what cannot be read
// takes the value that keeps the report pending and due soonest. Times are
// seconds since 1970-01-01 00:00:00 UTC (platform/utc_time.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reporter {

struct PendingMarker {
  uint32_t attempts = 1;     // 1 when absent, not a plain decimal or 0
  bool first_known = false;  // false: order by the archive's last write
  int64_t first = 0;
  bool last_known = false;  // false: due now
  int64_t last = 0;
  std::optional<int64_t> not_before;  // none: the back-off alone decides
};

// The marker of a report whose first upload failed at `now`; `not_before`
// as the answer asked.
PendingMarker FirstAttemptMarker(int64_t now, std::optional<int64_t> not_before = std::nullopt);

// Reads whatever a marker holds; the first line of each name counts and
// unknown lines are passed over.
PendingMarker ParsePendingMarker(std::string_view text);
// The marker's text; an unknown first time is written as `first` anyway
// (the caller fills it). May throw std::bad_alloc.
std::string FormatPendingMarker(const PendingMarker& marker);

// The marker after one more failed attempt at `now`; `fallback_first` stands
// for a first time that could not be read, and `not_before` is what the
// answer asked for (none clears an earlier one). The count stops at its
// maximum.
PendingMarker AfterFailedAttempt(const PendingMarker& marker, int64_t now, int64_t fallback_first,
                                 std::optional<int64_t> not_before = std::nullopt);

}  // namespace reporter

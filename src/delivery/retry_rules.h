// Every rule of trying a kept report again, in one place: what each answer
// of the endpoint does to the report, the back-off steps between tries, and
// the longest any report waits after its latest try.
//
//   200        sent: the report goes
//   413        refused for good: the same archive will never be taken, so
//              the report is given up at once and the pass goes on
//   429, 503   busy: the next try waits for what Retry-After asks too
//   any other  failed (no answer included): the try counts, the pass ends
#pragma once

#include <cstdint>
#include <optional>

#include "net/report_upload.h"
#include "store/pending_marker.h"

namespace reporter {

// No report waits longer than this after its latest attempt, whatever a
// server asked for or a marker on disk says.
constexpr int64_t kLongestWaitSeconds = 24 * 60 * 60;
// The first back-off step when no setting gives another: 15 minutes.
constexpr uint32_t kDefaultFirstBackoffSeconds = 15 * 60;

// `until`, or kLongestWaitSeconds after `from` when that comes first.
int64_t WaitUntil(int64_t from, int64_t until);

// A 413: the endpoint will never take this archive, however often it comes.
inline bool IsRefusedForGood(const UploadOutcome& outcome) { return outcome.status == 413; }

// The statuses whose Retry-After asks the sender to wait.
inline bool AsksForTime(int status) { return status == 429 || status == 503; }

// The earliest time of the next attempt (seconds since 1970) that a 429 or
// 503 answer received at `now` asked for in its Retry-After
// (delivery/retry_after.h); none for any other answer, or one without the
// header.
std::optional<int64_t> EarliestNextAttempt(const UploadOutcome& outcome, int64_t now);

// The back-off after `attempts` tries: `first_step` seconds doubled for
// every try after the first, at most kLongestWaitSeconds. Defined for every
// value (0 as 1); a first step of 0 is no back-off at all.
uint32_t BackoffSeconds(uint32_t attempts, uint32_t first_step = kDefaultFirstBackoffSeconds);

// True when the next attempt is due at `now`: once the back-off after
// `last` has passed and `not_before` has come, or at once when `last` is
// unknown, before 1970 or later than `now` (a clock set back must not hold
// a report for ever). A `not_before` past the longest wait after `last`
// counts as that, for the same reason.
bool IsAttemptDue(const PendingMarker& marker, int64_t now,
                  uint32_t first_step = kDefaultFirstBackoffSeconds);

}  // namespace reporter

/*
 * Decides when a kept report may be tried again. IsAttemptDue first lets the back-off since the
 * last try pass, then any server-requested time, which WaitUntil caps.
 */
#include "delivery/retry_rules.h"

#include <limits>

#include "delivery/retry_after.h"

namespace reporter {

int64_t WaitUntil(int64_t from, int64_t until) {
  // Near the type's maximum the sum below would overflow, and no `until` can then lie beyond the
  // cap.
  if (from > std::numeric_limits<int64_t>::max() - kLongestWaitSeconds) return until;
  const int64_t latest = from + kLongestWaitSeconds;
  return until < latest ? until : latest;
}

std::optional<int64_t> EarliestNextAttempt(const UploadOutcome& outcome, int64_t now) {
  if (!AsksForTime(outcome.status) || !outcome.retry_after) return std::nullopt;
  return RetryAfterTime(std::wstring_view(*outcome.retry_after), now);
}

uint32_t BackoffSeconds(uint32_t attempts, uint32_t first_step) {
  constexpr uint32_t kLongest = static_cast<uint32_t>(kLongestWaitSeconds);
  if (first_step >= kLongest) return kLongest;
  // Seventeen doublings of a single second already pass 24 hours; stopping
  // there keeps the shift far from overflowing.
  const uint32_t doublings = attempts <= 1 ? 0 : (attempts - 1 < 17 ? attempts - 1 : 17);
  // With a first step of 900, three attempts give 900 << 2 = 3600 seconds, and eight give 115200,
  // cut to 86400.
  const uint64_t seconds = static_cast<uint64_t>(first_step) << doublings;
  return seconds < kLongest ? static_cast<uint32_t>(seconds) : kLongest;
}

bool IsAttemptDue(const PendingMarker& marker, int64_t now, uint32_t first_step) {
  if (!marker.last_known || marker.last < 0 || marker.last > now) return true;
  // The check above leaves 0 <= last <= now, so this subtraction cannot overflow.
  if (now - marker.last < static_cast<int64_t>(BackoffSeconds(marker.attempts, first_step))) {
    return false;
  }
  if (!marker.not_before) return true;
  return now >= WaitUntil(marker.last, *marker.not_before);
}

}  // namespace reporter

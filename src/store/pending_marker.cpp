#include "store/pending_marker.h"

#include <limits>

#include "platform/text.h"
#include "platform/utc_time.h"

namespace reporter {
namespace {

constexpr uint32_t kFirstBackoffSeconds = 15 * 60;
constexpr uint32_t kLongestBackoffSeconds = 24 * 60 * 60;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Digits only, 1 to 2^32 - 1; anything else is no count.
bool ReadAttempts(std::string_view text, uint32_t* attempts) {
  uint32_t value = 0;
  if (!ParsePlainDecimal(text, &value) || value == 0) return false;
  *attempts = value;
  return true;
}

}  // namespace

PendingMarker FirstAttemptMarker(int64_t now) {
  PendingMarker marker;
  marker.attempts = 1;
  marker.first_known = marker.last_known = true;
  marker.first = marker.last = now;
  return marker;
}

PendingMarker ParsePendingMarker(std::string_view text) {
  PendingMarker marker;
  bool attempts_seen = false;
  bool first_seen = false;
  bool last_seen = false;
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (name == "attempts" && !attempts_seen) {
      attempts_seen = true;
      if (!ReadAttempts(value, &marker.attempts)) marker.attempts = 1;
    } else if (name == "first" && !first_seen) {
      first_seen = true;
      marker.first_known = ParseUtcTime(value, &marker.first);
    } else if (name == "last" && !last_seen) {
      last_seen = true;
      marker.last_known = ParseUtcTime(value, &marker.last);
    }
  }
  return marker;
}

std::string FormatPendingMarker(const PendingMarker& marker) {
  std::string text = "attempts=";
  text += std::to_string(marker.attempts);
  text += "\nfirst=";
  text += FormatUtcTime(marker.first);
  text += "\nlast=";
  text += FormatUtcTime(marker.last);
  text += '\n';
  return text;
}

uint32_t BackoffSeconds(uint32_t attempts) {
  // Seven doublings of 15 minutes already pass 24 hours; stopping there
  // keeps the shift far from overflowing.
  const uint32_t doublings = attempts <= 1 ? 0 : (attempts - 1 < 7 ? attempts - 1 : 7);
  const uint32_t seconds = kFirstBackoffSeconds << doublings;
  return seconds < kLongestBackoffSeconds ? seconds : kLongestBackoffSeconds;
}

bool IsAttemptDue(const PendingMarker& marker, int64_t now) {
  if (!marker.last_known || marker.last < 0 || marker.last > now) return true;
  return now - marker.last >= static_cast<int64_t>(BackoffSeconds(marker.attempts));
}

PendingMarker AfterFailedAttempt(const PendingMarker& marker, int64_t now, int64_t fallback_first) {
  PendingMarker next = marker;
  if (next.attempts < std::numeric_limits<uint32_t>::max()) ++next.attempts;
  if (!next.first_known) next.first = fallback_first;
  next.first_known = true;
  next.last_known = true;
  next.last = now;
  return next;
}

}  // namespace reporter

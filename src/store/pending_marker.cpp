/*
 * Turns marker text into a PendingMarker and back, and works out the marker that follows a failed
 * upload. A delivery pass parses the text it has claimed, hands the result to AfterFailedAttempt
 * together with its own clock's time, and writes the formatted text back. These functions open no
 * file and read no clock, so the claim around them is the caller's to hold.
 */
#include "store/pending_marker.h"

#include <limits>

#include "platform/text.h"
#include "platform/utc_time.h"

namespace reporter {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Digits only, 1 to 2^32 - 1; anything else is no count.
bool ReadAttempts(std::string_view text, uint32_t* attempts) {
  // Parsed into a local, so a refused value leaves the caller's count untouched.
  uint32_t value = 0;
  if (!ParsePlainDecimal(text, &value) || value == 0) return false;
  *attempts = value;
  return true;
}

}  // namespace

PendingMarker FirstAttemptMarker(int64_t now, std::optional<int64_t> not_before) {
  PendingMarker marker;
  marker.attempts = 1;
  marker.first_known = marker.last_known = true;
  marker.first = marker.last = now;
  marker.not_before = not_before;
  return marker;
}

PendingMarker ParsePendingMarker(std::string_view text) {
  PendingMarker marker;
  bool attempts_seen = false;
  bool first_seen = false;
  bool last_seen = false;
  bool not_before_seen = false;
  // With the mark left on, the first line's name would match nothing and its value would be lost:
  // a first line "attempts=4" would count as 1.
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its "\n". npos + 1 wraps to 0, which would remove nothing and keep
    // the loop running forever, so that case takes all that is left.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (name == "attempts" && !attempts_seen) {
      // Set before the value is read: an unreadable first line still uses up the name.
      // "attempts=x" followed by "attempts=5" gives 1, not 5.
      attempts_seen = true;
      if (!ReadAttempts(value, &marker.attempts)) marker.attempts = 1;
    } else if (name == "first" && !first_seen) {
      first_seen = true;
      marker.first_known = ParseUtcTime(value, &marker.first);
    } else if (name == "last" && !last_seen) {
      last_seen = true;
      marker.last_known = ParseUtcTime(value, &marker.last);
    } else if (name == "not_before" && !not_before_seen) {
      not_before_seen = true;
      int64_t seconds = 0;
      if (ParseUtcTime(value, &seconds)) marker.not_before = seconds;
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
  if (marker.not_before) {
    text += "not_before=";
    text += FormatUtcTime(*marker.not_before);
    text += '\n';
  }
  return text;
}

PendingMarker AfterFailedAttempt(const PendingMarker& marker, int64_t now, int64_t fallback_first,
                                 std::optional<int64_t> not_before) {
  PendingMarker next = marker;
  next.not_before = not_before;
  // Wrapping past the maximum would give 0, which reads back as 1 and would start the count over.
  if (next.attempts < std::numeric_limits<uint32_t>::max()) ++next.attempts;
  // A known first time is kept through every later failure, since the pass orders reports by it;
  // only an unreadable one is replaced, once, and is known from then on.
  if (!next.first_known) next.first = fallback_first;
  next.first_known = true;
  next.last_known = true;
  next.last = now;
  return next;
}

}  // namespace reporter

// Retry-After (RFC 9110, section 10.2.3): how long a server that answered
// 429 or 503 asks the sender to wait, as delta-seconds or an HTTP date in
// any of its three forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace reporter {

// The earliest time of the next attempt (seconds since 1970, UTC) that
// `value` asks for of an answer received at `now`: at most
// kLongestWaitSeconds later (delivery/retry_rules.h), and exactly that for a
// value that is neither form. None for a time that has already come (a date in the past,
// a delta of 0).
std::optional<int64_t> RetryAfterTime(std::wstring_view value, int64_t now);

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", or one of the two obsolete
// forms "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994";
// a two-digit year more than 50 years after `now` is of the century before.
// False for anything else.
bool ParseHttpDate(std::wstring_view text, int64_t now, int64_t* seconds);

}  // namespace reporter

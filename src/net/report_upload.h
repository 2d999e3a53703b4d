// Sends one finished report archive to the report endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/report_settings.h"

namespace reporter {

// What the endpoint made of one upload.
struct UploadOutcome {
  bool sent = false;  // status 200 and its whole response read
  int status = 0;     // 0 when no status was read (no answer, or too late)
  // The Retry-After header of a 429 or 503 answer as sent; none otherwise.
  std::optional<std::wstring> retry_after;
};

// Sent when the server answered 200 and its whole response was read, all
// within UploadTimeoutSeconds() of the start; every wait on the way (the
// connection, each send and each receive) is bounded by the time left.
UploadOutcome UploadReportArchive(const std::wstring& archive_path);

// A 413: the endpoint will never take this archive, however often it comes.
inline bool IsRefusedForGood(const UploadOutcome& outcome) { return outcome.status == 413; }

// The earliest time of the next attempt (seconds since 1970) that a 429 or
// 503 answer received at `now` asked for in its Retry-After
// (net/retry_after.h); none for any other answer, or one without the header.
std::optional<int64_t> EarliestNextAttempt(const UploadOutcome& outcome, int64_t now);

}  // namespace reporter

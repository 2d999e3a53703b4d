// Sends one finished report archive to the report endpoint.
#pragma once

#include <optional>
#include <string>

#include "net/report_settings.h"

namespace reporter {

// What the endpoint made of one upload; what follows from it for a kept
// report is delivery/retry_rules.h's to say.
struct UploadOutcome {
  bool sent = false;  // status 200 and its whole response read
  int status = 0;     // 0 when no status was read (no answer, or too late)
  // The answer's Retry-After header as sent, when it was no 200; none
  // when it had none.
  std::optional<std::wstring> retry_after;
};

// Posts the archive to `settings.endpoint_url` with its credentials. Sent
// when the server answered 200 and its whole response was read, all within
// `settings.timeout_seconds` of the start; every wait on the way (the
// connection, each send and each receive) is bounded by the time left.
// Never throws.
UploadOutcome UploadReportArchive(const std::wstring& archive_path,
                                  const UploadSettings& settings) noexcept;

}  // namespace reporter

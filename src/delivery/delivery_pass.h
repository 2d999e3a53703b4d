// The delivery pass: the reports of "Dumps" whose upload failed earlier
// (those with a pending marker) get another upload, oldest first attempt
// first, each once its back-off has run out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "delivery/retry_rules.h"
#include "net/report_upload.h"

namespace reporter {

struct DeliveryPass {
  std::wstring dumps_dir;
  uint32_t pending_attempts = 1;  // tries in all, after which a report is given up
  uint32_t per_run = 1;           // uploads this pass tries at most
  uint32_t first_backoff_seconds = kDefaultFirstBackoffSeconds;
  // The report upload (UploadReportArchive with the run's settings in the
  // program) and the clock in seconds since 1970 (CurrentUtcSeconds), read
  // once per attempt.
  std::function<UploadOutcome(const std::wstring& archive_path)> upload;
  std::function<int64_t()> clock;
};

struct DeliveryOutcome {
  uint32_t sent = 0;
  uint32_t failed = 0;     // 0 or 1: the pass ends at its first failed upload
  uint32_t abandoned = 0;  // given up after the failure, or refused for good
  uint32_t tried = 0;      // uploads made, whatever their answer
};

// Each pending report, in order: it is claimed (skipped when another
// program holds it), its archive is opened against writers (skipped when
// another program writes it; its marker removed when it is gone), and
// when due it is uploaded; what each answer does is delivery/retry_rules.h's
// rule. A success removes the marker and the report folder. A 413 counts
// the attempt and gives the report up at once; the pass goes on, the
// endpoint answers. Any other failure counts the attempt in the marker,
// with the earliest next time a 429 or 503 asked for in its Retry-After,
// or gives the report up after `pending_attempts` in all, and ends the
// pass. Never throws: a pass that runs out of memory ends with
// what it has done.
DeliveryOutcome RunDeliveryPass(const DeliveryPass& pass) noexcept;

}  // namespace reporter

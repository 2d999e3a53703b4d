// One report of a watched process, on a thread of its own: the same job as
// "dump-process", with the failed thread and exception pointers its crash
// block hands over. The process is answered as soon as the dump and the log
// copy are in place (ZARN_CRASH_ANSWER_DUMPED), or at once when no dump could
// be written (ZARN_CRASH_ANSWER_FAILED); packing and upload follow.
#pragma once

#include <cstdint>

#include "platform/unique_handle.h"
#include "watcher/watched_process.h"

namespace reporter {

struct FailureRequest {
  WatchedProcess* process = nullptr;
  bool live = false;  // a report of the live process (ReportNow); it goes on
  uint32_t thread_id = 0;
  uint64_t exception_pointers = 0;
  long sequence = 0;  // the live report's, answered back
};

// Makes the report's thread, suspended: the caller lists it, then resumes
// it. At its end the thread calls the set's OnReportEnded, its last use of
// the set. Empty when the thread could not be made.
UniqueKernelHandle StartFailureReport(const FailureRequest& request) noexcept;

// Makes the system ready for a report while nothing has failed: the first
// use of the adapter list and of the GUID source loads and fills what each
// keeps, which would otherwise be paid between a failure and its answer.
void WarmReportPath() noexcept;

// Tells the process its report is not coming, so it ends (or goes on) at
// once rather than at the end of its wait.
void AnswerFailed(const FailureRequest& request) noexcept;

}  // namespace reporter

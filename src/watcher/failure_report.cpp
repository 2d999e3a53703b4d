#include "watcher/failure_report.h"

#include <cstddef>
#include <exception>
#include <new>

#include "crash/annotation_table.h"
#include "platform/machine_id.h"
#include "watcher/crash_block_reader.h"
#include "watcher/watched_set.h"

namespace reporter {
namespace {

constexpr unsigned kReportStack = 512 * 1024;

void Answer(const FailureRequest& request, uint32_t value) noexcept {
  WatchedProcess* process = request.process;
  if (request.hang) {
    if (request.hung_thread) ::ResumeThread(request.hung_thread);
    return;
  }
  if (request.live) {
    // The sequence first: the owner reads it to tell this answer from a
    // late one to an earlier report.
    WriteBlockFailureWord(process->process.get(), process->block,
                          offsetof(ZarnCrashBlockFailure, live_answer_sequence),
                          static_cast<uint32_t>(request.sequence));
    WriteBlockFailureWord(process->process.get(), process->block,
                          offsetof(ZarnCrashBlockFailure, live_answer_value), value);
    ::SetEvent(process->live_answer.get());
  } else {
    WriteBlockFailureWord(process->process.get(), process->block,
                          offsetof(ZarnCrashBlockFailure, fatal_answer_value), value);
    ::SetEvent(process->fatal_answer.get());
  }
}

void RunFailureReport(const FailureRequest& request) noexcept {
  bool answered = false;
  // A torn hand-over from the exception module makes no report.
  const bool whole =
      HandOverWhole(request.process->process.get(), request.process->block, request.exception_pointers);
  try {
    if (whole) {
      ReportSwitches switches = request.process->switches;
      switches.tid = static_cast<int32_t>(request.thread_id);
      switches.exception_pointers = BlockAddress(request.exception_pointers);
      // The id the process chose for this report, when it gives one; a hang
      // is the watcher's own report, and takes none of the failure's.
      if (!request.hang) {
        ReadChosenReportId(request.process->process.get(), request.process->pid, request.process->block,
                           request.live, &switches.report_id);
      }
      ReportJob job;
      job.Run(switches, [&request, &answered] {
        Answer(request, ZARN_CRASH_ANSWER_DUMPED);
        answered = true;
      });
    }
  } catch (const std::exception&) {
    // Out of memory before the job could start: answered below.
  }
  if (!answered) Answer(request, ZARN_CRASH_ANSWER_FAILED);
  if (request.live) {
    std::lock_guard<std::mutex> own(request.process->lock);
    request.process->live_served = request.sequence;
  }
}

DWORD WINAPI ReportThread(LPVOID parameter) {
  FailureRequest* owned = static_cast<FailureRequest*>(parameter);
  const FailureRequest request = *owned;
  delete owned;
  RunFailureReport(request);
  if (request.hung_thread) ::CloseHandle(request.hung_thread);
  request.process->set->OnReportEnded(request.process, request.live);
  return 0;
}

}  // namespace

void WarmReportPath() noexcept {
  try {
    MachineIdentifier(kCrashMachineIdValue);
    RandomGuidText();
  } catch (const std::exception&) {
    // Out of memory: the report pays for it later, if it can.
  }
}

void AnswerFailed(const FailureRequest& request) noexcept { Answer(request, ZARN_CRASH_ANSWER_FAILED); }

UniqueKernelHandle StartFailureReport(const FailureRequest& request) noexcept {
  FailureRequest* owned = new (std::nothrow) FailureRequest(request);
  if (!owned) return UniqueKernelHandle();
  UniqueKernelHandle thread(::CreateThread(nullptr, kReportStack, ReportThread, owned,
                                           CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread) delete owned;
  return thread;
}

}  // namespace reporter

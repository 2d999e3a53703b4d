#include "watcher/watch_loop.h"

#include <windows.h>

#include <cstddef>
#include <exception>
#include <memory>

#include "cmdline/command_line.h"
#include "crash/report_job.h"
#include "platform/text.h"
#include "watcher/crash_block_reader.h"
#include "watcher/exit_delivery.h"
#include "watcher/failure_report.h"
#include "watcher/registration_pipe.h"
#include "watcher/watched_process.h"
#include "watcher/watched_set.h"

namespace reporter {
namespace {

// Tells the process that started the watcher that it is watched, and
// whether the pipe for its children is served: the live report's answer
// with sequence 0, which no live report has.
void AnswerStarted(const WatchedProcess& owner, bool pipe_served) {
  WriteBlockFailureWord(owner.process.get(), owner.block, offsetof(ZarnCrashBlockFailure, live_answer_sequence), 0);
  WriteBlockFailureWord(owner.process.get(), owner.block, offsetof(ZarnCrashBlockFailure, live_answer_value),
                        pipe_served ? 1u : 0u);
  ::SetEvent(owner.live_answer.get());
}

void Watch(const CommandLine& command_line) {
  int32_t pid = 0;
  uintptr_t block = 0;
  ParseDecimalInt(command_line.AsciiValue("pid"), pid);
  ParseDecimalAddress(command_line.AsciiValue("block"), block);
  WatchedSet set;
  if (!set.ready()) return;
  // The process that started the watcher; without it there is nothing to do.
  std::unique_ptr<WatchedProcess> first =
      AdoptProcess(static_cast<uint32_t>(pid), block, ReadReportSwitches(command_line));
  if (!first) return;
  WatchedProcess* owner = first.get();
  if (!set.Add(std::move(first))) return;
  // The owner hands the pipe to its children only once it is served here.
  UniqueFileHandle pipe = OpenRegistrationPipe(command_line.WideValue("pipe"));
  AnswerStarted(*owner, pipe.valid());
  WarmReportPath();
  // Children register on this thread until the last watched process has
  // gone; the pipe goes before the exit pass.
  if (pipe) ServeRegistrations(pipe.get(), &set, set.all_gone());
  pipe.reset();
  ::WaitForSingleObject(set.all_gone(), INFINITE);
  set.Finish();
  RunExitDelivery();
}

}  // namespace

void RunWatcher(const CommandLine& command_line) noexcept {
  try {
    Watch(command_line);
  } catch (const std::exception&) {
    // Out of memory before the first process was watched: nothing to do.
  }
}

}  // namespace reporter

#include "watcher/watched_set.h"

#include <exception>

#include "watcher/crash_block_reader.h"
#include "watcher/failure_report.h"

namespace reporter {
namespace {

VOID CALLBACK ProcessEnded(PVOID context, BOOLEAN) {
  auto* process = static_cast<WatchedProcess*>(context);
  process->set->OnProcessEnded(process);
}

VOID CALLBACK RequestSet(PVOID context, BOOLEAN) {
  auto* process = static_cast<WatchedProcess*>(context);
  process->set->OnRequest(process);
}

void Unregister(HANDLE* wait) {
  // Waits for a callback under way, so nothing refers to the process after.
  if (*wait) ::UnregisterWaitEx(*wait, INVALID_HANDLE_VALUE);
  *wait = nullptr;
}

}  // namespace

WatchedSet::WatchedSet() : all_gone_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

WatchedSet::~WatchedSet() { Finish(); }

bool WatchedSet::Watches(uint32_t pid) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& process : processes_) {
    if (process->pid == pid && !process->gone) return true;
  }
  return false;
}

bool WatchedSet::Add(std::unique_ptr<WatchedProcess> process) noexcept {
  if (!process || !all_gone_) return false;
  WatchedProcess* raw = process.get();
  raw->set = this;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& other : processes_) {
      if (other->pid == raw->pid && !other->gone) return false;
    }
    try {
      processes_.reserve(processes_.size() + 1);
    } catch (const std::exception&) {
      return false;
    }
    processes_.push_back(std::move(process));
    ++busy_;
  }
  // Registered outside the set's lock: a callback may run at once.
  const bool waits =
      ::RegisterWaitForSingleObject(&raw->process_wait, raw->process.get(), ProcessEnded, raw, INFINITE,
                                    WT_EXECUTEONLYONCE) &&
      ::RegisterWaitForSingleObject(&raw->request_wait, raw->request.get(), RequestSet, raw, INFINITE,
                                    WT_EXECUTEDEFAULT);
  if (!waits) {
    // Kept in the set (a callback may hold it), but no longer counted.
    MarkGone(raw);
    return false;
  }
  return true;
}

void WatchedSet::MarkGone(WatchedProcess* process) noexcept {
  {
    std::lock_guard<std::mutex> own(process->lock);
    if (process->gone) return;
    process->gone = true;
  }
  DropBusy();
}

void WatchedSet::AddBusy() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  ++busy_;
}

void WatchedSet::DropBusy() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  if (busy_ > 0 && --busy_ == 0) ::SetEvent(all_gone_.get());
}

void WatchedSet::OnProcessEnded(WatchedProcess* process) noexcept { MarkGone(process); }

void WatchedSet::OnRequest(WatchedProcess* process) noexcept {
  ZarnCrashBlockFailure failure{};
  bool fatal = false, live = false, leaving = false;
  {
    std::lock_guard<std::mutex> own(process->lock);
    if (process->gone) return;
    // A block that cannot be read any more was freed: its owner left.
    if (!ReadBlockFailure(process->process.get(), process->block, process->pid, &failure)) {
      process->gone = true;
      leaving = true;
    } else {
      // A failure goes first; it ends the process.
      if (failure.ready == 1 && !process->fatal_started) {
        process->fatal_started = fatal = true;
        AddBusy();
      }
      if (failure.live_sequence != process->live_served && !process->live_running && !process->fatal_started) {
        process->live_running = live = true;
        AddBusy();
      }
    }
  }
  if (leaving) {
    DropBusy();
    return;
  }
  if (fatal) StartReport(process, false, failure);
  if (live) StartReport(process, true, failure);
  if (!fatal && !live && failure.leaving == 1) {
    MarkGone(process);
    // The owner frees its block once it is let go.
    ::SetEvent(process->fatal_answer.get());
  }
}

void WatchedSet::StartReport(WatchedProcess* process, bool live, const ZarnCrashBlockFailure& failure) noexcept {
  FailureRequest request;
  request.process = process;
  request.live = live;
  request.thread_id = live ? failure.live_thread_id : failure.thread_id;
  request.exception_pointers = live ? failure.live_exception_pointers : failure.exception_pointers;
  request.sequence = failure.live_sequence;
  std::lock_guard<std::mutex> guard(lock_);
  // Started suspended and listed before it runs, so Finish never misses it.
  UniqueKernelHandle thread = StartFailureReport(request);
  bool listed = false;
  if (thread) {
    try {
      reports_.push_back(std::move(thread));
      listed = true;
    } catch (const std::exception&) {
    }
  }
  if (!listed) {
    // No thread to report: answered at once, and nothing left to wait for.
    AnswerFailed(request);
    if (busy_ > 0 && --busy_ == 0) ::SetEvent(all_gone_.get());
    return;
  }
  ::ResumeThread(reports_.back().get());
}

void WatchedSet::OnReportEnded(WatchedProcess* process, bool live) noexcept {
  if (live) {
    {
      std::lock_guard<std::mutex> own(process->lock);
      process->live_running = false;
    }
    // A live report asked for while this one ran.
    OnRequest(process);
  }
  // The last thing the report's thread does with the set.
  DropBusy();
}

void WatchedSet::Finish() noexcept {
  // Once nothing is busy no report is added; each listed thread has
  // finished with the set, and is waited for to its very end.
  for (size_t i = 0;; ++i) {
    HANDLE thread;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (i >= reports_.size()) break;
      thread = reports_[i].get();
    }
    ::WaitForSingleObject(thread, INFINITE);
  }
  for (auto& process : processes_) {
    Unregister(&process->request_wait);
    Unregister(&process->process_wait);
  }
}

}  // namespace reporter

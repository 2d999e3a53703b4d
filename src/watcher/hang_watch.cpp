/*
 * Detects a stalled thread in a watched process from a heartbeat counter in that process's crash
 * block, and turns the stall into a report. UpdateHangWatch brings the running watch in line with
 * the block, Start gives a watch its own polling thread, WatchHeartbeat polls there, and
 * ReportHang suspends the stalled thread and hands it on. The shared state is process->hang, read
 * and swapped under process->lock; Stop, which waits for the polling thread, runs with that lock
 * released.
 */
#include "watcher/hang_watch.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <exception>
#include <mutex>
#include <new>

#include "platform/unique_handle.h"
#include "watcher/crash_block_reader.h"
#include "watcher/failure_report.h"
#include "watcher/watched_process.h"
#include "watcher/watched_set.h"
#include "zarn_crash_client.h"

namespace reporter {

// Start sets the fields the polling thread reads before it creates that thread, so they are read
// without a lock. Stop deletes the struct only after the thread has ended.
struct HangWatch {
  WatchedProcess* process = nullptr;
  uint32_t thread_id = 0;
  uint32_t hang_ms = 0;
  UniqueKernelHandle thread;  // the watched thread
  UniqueKernelHandle stop;
  UniqueKernelHandle watcher;  // the thread that reads the heartbeat
};

namespace {

// Suspending and reading the context need the first two rights, GetProcessIdOfThread the query
// right, and waiting for the thread's end SYNCHRONIZE.
constexpr DWORD kThreadRights =
    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | SYNCHRONIZE;
constexpr DWORD kLongestStepMs = 1000;

uintptr_t HangField(const WatchedProcess* process, size_t offset) {
  const uintptr_t block = BlockAddress(process->block);
  return block ? block + offsetof(ZarnCrashBlock, hang) + offset : 0;
}

// Writes the hung thread's record, context and the pointers to them into
// the block; the address of the pointers in the owner, or 0.
uint64_t WriteHangRecord(const WatchedProcess* process, const CONTEXT& context, uint32_t hang_ms) {
  ZarnCrashBlockHangWatch written{};
  written.record = HangRecord(context, hang_ms);
  written.context = context;
  const uintptr_t record_at = HangField(process, offsetof(ZarnCrashBlockHangWatch, record));
  if (!record_at) return 0;
  // Both pointers are addresses in the owner's memory, not in this process, because the whole
  // structure is copied there.
  written.pointers.ExceptionRecord = reinterpret_cast<PEXCEPTION_RECORD>(record_at);
  written.pointers.ContextRecord = reinterpret_cast<PCONTEXT>(
      HangField(process, offsetof(ZarnCrashBlockHangWatch, context)));
  // The write starts at record, so fields laid out before it keep the owner's values instead of
  // the zeros in this local copy.
  const size_t from = offsetof(ZarnCrashBlockHangWatch, record);
  SIZE_T done = 0;
  if (!::WriteProcessMemory(process->process.get(), reinterpret_cast<void*>(record_at),
                            reinterpret_cast<const unsigned char*>(&written) + from, sizeof(written) - from,
                            &done) ||
      done != sizeof(written) - from) {
    return 0;
  }
  return HangField(process, offsetof(ZarnCrashBlockHangWatch, pointers));
}

// The hung thread, suspended, its context written into the block and its
// report started; the report resumes the thread once the dump is written.
void ReportHang(HangWatch* watch) {
  WatchedProcess* process = watch->process;
  if (::SuspendThread(watch->thread.get()) == static_cast<DWORD>(-1)) return;
  CONTEXT context{};
  context.ContextFlags = CONTEXT_FULL;
  HANDLE resume = nullptr;
  uint64_t pointers = 0;
  if (::GetThreadContext(watch->thread.get(), &context)) pointers = WriteHangRecord(process, context, watch->hang_ms);
  // The report gets a handle of its own, since Stop may close the watch's while the report still
  // runs. Once StartHangReport returns true, the handle is no longer closed here nor the thread
  // resumed here; a failure of any step after the suspension falls through to ResumeThread.
  if (pointers && ::DuplicateHandle(::GetCurrentProcess(), watch->thread.get(), ::GetCurrentProcess(), &resume,
                                    THREAD_SUSPEND_RESUME, FALSE, 0)) {
    FailureRequest request;
    request.process = process;
    request.thread_id = watch->thread_id;
    request.exception_pointers = pointers;
    request.hang = true;
    request.hung_thread = resume;
    if (process->set->StartHangReport(request)) return;
    ::CloseHandle(resume);
  }
  ::ResumeThread(watch->thread.get());
}

DWORD WINAPI WatchHeartbeat(LPVOID parameter) {
  auto* watch = static_cast<HangWatch*>(parameter);
  WatchedProcess* process = watch->process;
  // A quarter of the limit, held between 25 and 1000 ms: 100 gives 25, 2000 gives 500, and 10000
  // gives 1000 rather than 2500.
  const DWORD step = std::min<DWORD>(std::max<DWORD>(watch->hang_ms / 4, 25), kLongestStepMs);
  HANDLE ends[2] = {watch->stop.get(), watch->thread.get()};
  long last_beat = 0;
  bool first = true, reported = false;
  DWORD last_change = ::GetTickCount();
  while (::WaitForMultipleObjects(2, ends, FALSE, step) == WAIT_TIMEOUT) {
    ZarnCrashBlockHangWatch state{};
    // A block that cannot be read, or that names no longer this thread,
    // ends the watch; a new one follows the owner's request.
    if (!ReadBlockHangState(process->process.get(), process->block, process->pid, &state) ||
        state.thread_id != watch->thread_id) {
      break;
    }
    const DWORD now = ::GetTickCount();
    // The first reading counts as movement whatever its value, so the time runs from a heartbeat
    // that was really read.
    if (first || state.heartbeat != last_beat) {
      first = false;
      last_beat = state.heartbeat;
      last_change = now;
      reported = false;
      continue;
    }
    // Unsigned subtraction stays right when GetTickCount wraps: from 0xFFFFFF00 to 0x100 is 512
    // ms.
    if (!reported && now - last_change >= watch->hang_ms) {
      reported = true;
      ReportHang(watch);
    }
  }
  // Nothing is freed here: process->hang may still point to the watch, and Stop deletes it later.
  return 0;
}

void Stop(HangWatch* watch) {
  if (!watch) return;
  if (watch->watcher) {
    ::SetEvent(watch->stop.get());
    ::WaitForSingleObject(watch->watcher.get(), INFINITE);
  }
  delete watch;
}

HangWatch* Start(WatchedProcess* process, uint32_t thread_id, uint32_t hang_ms) {
  std::unique_ptr<HangWatch> watch(new (std::nothrow) HangWatch);
  if (!watch) return nullptr;
  watch->process = process;
  watch->thread_id = thread_id;
  watch->hang_ms = std::max(hang_ms, kShortestHangMs);
  // The id comes from the block: only a thread of that very process is
  // watched.
  watch->thread.reset(::OpenThread(kThreadRights, FALSE, thread_id));
  // The open handle keeps the thread id from being reused, so the process checked here is that of
  // the thread watched later.
  if (!watch->thread || ::GetProcessIdOfThread(watch->thread.get()) != process->pid) return nullptr;
  watch->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!watch->stop) return nullptr;
  watch->watcher.reset(::CreateThread(nullptr, 64 * 1024, WatchHeartbeat, watch.get(),
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!watch->watcher) return nullptr;
  return watch.release();
}

}  // namespace

EXCEPTION_RECORD HangRecord(const CONTEXT& context, uint32_t hang_ms) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = ZARN_CRASH_CLIENT_HANG_CODE;
#ifdef _WIN64
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
#else
  record.ExceptionAddress = reinterpret_cast<PVOID>(static_cast<uintptr_t>(context.Eip));
#endif
  record.NumberParameters = 1;
  record.ExceptionInformation[0] = hang_ms;
  return record;
}

void UpdateHangWatch(WatchedProcess* process) noexcept {
  ZarnCrashBlockHangWatch state{};
  if (!ReadBlockHangState(process->process.get(), process->block, process->pid, &state)) return;
  HangWatch* old = nullptr;
  {
    std::lock_guard<std::mutex> own(process->lock);
    if (process->gone) return;
    HangWatch* current = process->hang;
    // The stored limit was raised to the minimum by Start, so the block's value is raised the same
    // way: a request for 50 is stored as 100 and would otherwise restart the watch on each call.
    // The zero-length wait tells a polling thread still running from one that has ended and needs
    // replacing.
    if (current && current->thread_id == state.thread_id &&
        current->hang_ms == std::max(state.hang_ms, kShortestHangMs) &&
        ::WaitForSingleObject(current->watcher.get(), 0) == WAIT_TIMEOUT) {
      return;
    }
    if (!current && state.thread_id == 0) return;
    old = process->hang;
    process->hang = nullptr;
  }
  Stop(old);
  if (state.thread_id == 0) return;
  HangWatch* started = Start(process, state.thread_id, state.hang_ms);
  bool kept = false;
  {
    std::lock_guard<std::mutex> own(process->lock);
    // The lock was released while Start ran, so the process may have gone or another call may have
    // set a watch; the new one is then stopped.
    if (!process->gone && !process->hang) {
      process->hang = started;
      kept = true;
    }
  }
  if (!kept) Stop(started);
}

// Taking the pointer under the lock lets just one caller stop a given watch. UpdateHangWatch
// refuses to attach a new one only once process->gone is set.
void EndHangWatch(WatchedProcess* process) noexcept {
  HangWatch* watch;
  {
    std::lock_guard<std::mutex> own(process->lock);
    watch = process->hang;
    process->hang = nullptr;
  }
  Stop(watch);
}

}  // namespace reporter

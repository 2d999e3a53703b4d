/*
 * Turns a process id and a crash block address into a WatchedProcess the watcher can wait on and
 * answer. AdoptProcess opens the process, checks it, reads its block and takes over the three
 * events named there through TakeEvent. A failure at any step returns null, and the handles taken
 * so far are closed with the half-built object.
 */
#include "watcher/watched_process.h"

#include <new>

#include "crash/process_width.h"
#include "platform/process_user.h"
#include "watcher/crash_block_reader.h"

namespace reporter {
namespace {

// Reading and writing the block need the VM rights, TakeEvent needs PROCESS_DUP_HANDLE, and
// waiting for the process to end needs SYNCHRONIZE.
constexpr DWORD kWatchRights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_VM_WRITE |
                               PROCESS_VM_OPERATION | PROCESS_DUP_HANDLE | SYNCHRONIZE;

// One of the owner's handles as one of ours, with only the rights an event
// needs here; null when the value is none of the owner's.
UniqueKernelHandle TakeEvent(HANDLE process, uint64_t value) {
  // In a 32-bit build a wider value would be cut to a different handle: 0x100000004 would become
  // 4.
  if (value == 0 || value > static_cast<uint64_t>(UINTPTR_MAX)) return UniqueKernelHandle();
  HANDLE ours = nullptr;
  if (!::DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), ::GetCurrentProcess(),
                         &ours, SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0)) {
    return UniqueKernelHandle();
  }
  return UniqueKernelHandle(ours);
}

}  // namespace

std::unique_ptr<WatchedProcess> AdoptProcess(uint32_t pid, uint64_t block, ReportSwitches switches) noexcept {
  try {
    // The watcher never watches itself: it ends only when no watched process is left, so it would
    // wait for its own end.
    if (pid == 0 || pid == ::GetCurrentProcessId()) return nullptr;
    std::unique_ptr<WatchedProcess> watched(new WatchedProcess);
    watched->pid = pid;
    watched->block = block;
    // While this handle is open the pid cannot be reused, so the checks below all concern the same
    // process.
    watched->process.reset(::OpenProcess(kWatchRights, FALSE, pid));
    if (!watched->process) return nullptr;
    if (!SameWidthAsOurs(WidthOfProcess(watched->process.get()))) return nullptr;
    if (!SameUserAsOurs(watched->process.get())) return nullptr;
    ZarnCrashBlockFailure failure{};
    if (!ReadBlockFailure(watched->process.get(), block, pid, &failure)) return nullptr;
    watched->request = TakeEvent(watched->process.get(), failure.request);
    watched->fatal_answer = TakeEvent(watched->process.get(), failure.fatal_answer);
    watched->live_answer = TakeEvent(watched->process.get(), failure.live_answer);
    if (!watched->request || !watched->fatal_answer || !watched->live_answer) return nullptr;
    // Reports already served before it was adopted are not owed again.
    watched->live_served = failure.live_sequence;
    switches.pid = static_cast<int32_t>(pid);
    switches.tid = 0;
    switches.exception_pointers = 0;
    switches.dump_file.clear();
    switches.event.clear();
    switches.block = block;
    switches.report_id.clear();
    watched->switches = std::move(switches);
    return watched;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace reporter

// One process the watcher watches: its handle, its crash block's address,
// the events it made at install (duplicated out of it), and the switches of
// its reports (its own type, version, log and information text).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "crash/report_job.h"
#include "platform/unique_handle.h"

namespace reporter {

class WatchedSet;

struct WatchedProcess {
  uint32_t pid = 0;
  uint64_t block = 0;
  UniqueKernelHandle process;
  UniqueKernelHandle request;
  UniqueKernelHandle fatal_answer;
  UniqueKernelHandle live_answer;
  ReportSwitches switches;

  // Owned by the set: the thread pool's waits and what they found.
  WatchedSet* set = nullptr;
  HANDLE process_wait = nullptr;
  HANDLE request_wait = nullptr;
  std::mutex lock;
  bool gone = false;
  bool fatal_started = false;
  bool live_running = false;
  long live_served = 0;
};

// Opens process `pid` and checks it before it is watched: of this
// program's width, run by the same user, with a crash block of its own at
// `block` whose events can be taken over. Null when any check fails (or
// memory runs out). `switches` are its reports' switches; whatever names a
// file of the caller's to move, an event or a failed thread there is
// dropped, since those come from the block.
std::unique_ptr<WatchedProcess> AdoptProcess(uint32_t pid, uint64_t block, ReportSwitches switches) noexcept;

}  // namespace reporter

// The processes one watcher serves, any number of them: each process's
// handle and its request event are waited on by the system's thread pool
// (one registered wait each, so the 64 handles of one wait call never
// bound it, and nothing polls). A request starts that process's report on a
// thread of its own, so the waits go on being served while it is packed and
// uploaded.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/unique_handle.h"
#include "watcher/watched_process.h"
#include "zarn_crash_block.h"

namespace reporter {

class WatchedSet {
 public:
  WatchedSet();
  ~WatchedSet();
  WatchedSet(const WatchedSet&) = delete;
  WatchedSet& operator=(const WatchedSet&) = delete;

  bool ready() const { return static_cast<bool>(all_gone_); }

  // Watches `process` from now on; false (and it is dropped) when it is
  // watched already or its waits cannot be made.
  bool Add(std::unique_ptr<WatchedProcess> process) noexcept;
  // True when process `pid` is watched and has not gone.
  bool Watches(uint32_t pid) noexcept;

  // Set once a process was watched and none is left (each ended, or left
  // with a clean exit), nor any report of one under way.
  HANDLE all_gone() const { return all_gone_.get(); }

  // Waits for every report under way, then for the thread pool to be done
  // with every wait.
  void Finish() noexcept;

  // The thread pool's callbacks and the report threads' way back.
  void OnProcessEnded(WatchedProcess* process) noexcept;
  void OnRequest(WatchedProcess* process) noexcept;
  void OnReportEnded(WatchedProcess* process, bool live) noexcept;

 private:
  void MarkGone(WatchedProcess* process) noexcept;
  // Each watched process and each report under way keeps the set busy.
  void AddBusy() noexcept;
  void DropBusy() noexcept;
  void StartReport(WatchedProcess* process, bool live, const ZarnCrashBlockFailure& failure) noexcept;

  std::mutex lock_;
  std::vector<std::unique_ptr<WatchedProcess>> processes_;
  std::vector<UniqueKernelHandle> reports_;
  size_t busy_ = 0;
  UniqueKernelHandle all_gone_;
};

}  // namespace reporter

// The hang watch of one watched process. While the process names a watched
// thread in its crash block, a thread of the watcher's reads the block's
// heartbeat every quarter of hang_ms (and only then: a process without a
// watch costs nothing). When the heartbeat has not moved for hang_ms, the
// hung thread is suspended, its context taken and written into the block
// with a record of the hang code, and a report of the live process is made
// with that thread as the failing one; the thread goes on as soon as the
// dump is written. One report per hang: the next one needs a heartbeat
// first. The watch ends with the watched thread, with a watch of another
// thread or none, and with the process.
#pragma once

#include <windows.h>

#include <cstdint>

namespace reporter {

struct WatchedProcess;

// A heartbeat older than this is a hang at the least, whatever the block
// asks: a shorter one would read a busy thread as hung.
constexpr uint32_t kShortestHangMs = 100;

// Starts, moves or ends the watch of `process` as its block now says.
void UpdateHangWatch(WatchedProcess* process) noexcept;

// Ends the watch of a process that has gone or left; waits for its thread.
void EndHangWatch(WatchedProcess* process) noexcept;

// The record of a hang report: the hang code at the thread's instruction,
// with hang_ms as its one parameter.
EXCEPTION_RECORD HangRecord(const CONTEXT& context, uint32_t hang_ms);

}  // namespace reporter

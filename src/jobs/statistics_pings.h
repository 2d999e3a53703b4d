// The statistics pings, the job without "type" and "sync". After the pings
// it runs a delivery pass over the crash reports kept in "Dumps".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace reporter {

class CommandLine;

constexpr uint32_t kBrowserExitWaitMs = 60000;
// Each ping of this job may take this long in all; a server that stalls
// costs no more.
constexpr uint32_t kEachStatisticsPingDeadlineMs = 10000;

void SendStatisticsPings(const CommandLine& command_line) noexcept;
// As SendStatisticsPings, with the wait for the browser limited to `wait_limit_ms`.
void SendStatisticsPings(const CommandLine& command_line, uint32_t wait_limit_ms) noexcept;
// The pings in their order, each handed to `fetch` (a GET under its
// deadline in the program): "close-browser-stats" once the browser named by
// "browser_process_id" has ended (at most `wait_limit_ms`), then
// "normal-stats1", "normal-stats2", ... up to the first that is absent or
// empty.
void RunPings(const CommandLine& command_line, uint32_t wait_limit_ms,
              const std::function<void(const std::wstring& url)>& fetch);
// Returns when the process has ended, the limit has passed, or the process
// cannot be opened.
void WaitForProcessExit(uint32_t pid, uint32_t limit_ms);

}  // namespace reporter

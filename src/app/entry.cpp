#include "app/entry.h"

#include <cstring>
#include <exception>

#include "cmdline/command_line.h"
#include "crash/report_job.h"
#include "jobs/installer_logs.h"
#include "jobs/statistics_pings.h"
#include "jobs/wifi_report.h"
#include "net/get_requests.h"
#include "watcher/watch_loop.h"

namespace reporter {
namespace {

// The one-shot GET waits at most 2 s for each send and each receive (its own
// time-outs) and 10 s in all, connection included: room for a name lookup, a
// connection and a TLS handshake on a slow link, while a server that
// trickles its answer cannot hold the caller waiting for the exit code.
constexpr uint32_t kSyncTimeoutMs = 2000;
constexpr uint32_t kSyncDeadlineMs = 10000;

// Every job's entry point is noexcept: a job catches std::exception (out of
// memory, the only one the program's own code can meet) at its boundary and
// ends there quietly like any failed step, and the request worker thread
// (net/request_deadline) catches everything, since nothing may leave a
// thread. What is caught here is what the dispatch itself allocates.

// The "type" values in the order they are compared; exactly one runs.
void RunTypedJob(const std::string& type, const CommandLine& command_line) {
  if (type == "dump-process") {
    ReportJob job;
    job.Run(command_line);
    return;
  }
  if (type == "watcher") {
    RunWatcher(command_line);
    return;
  }
  if (type == "jank-process") {
    return;
  }
  if (type == "upload-wifi-report") {
    UploadWifiReport(command_line);
    return;
  }
  if (type == "upload-vantle-log") {
    UploadInstallerLogs(command_line);
    return;
  }
}

}  // namespace

LONG WINAPI TopLevelExceptionFilter(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

int RunDispatch(const CommandLine& command_line) noexcept {
  const bool typed = command_line.Contains("type");
  const bool sync = !typed && command_line.Contains("sync");
  try {
    if (typed) {
      RunTypedJob(command_line.AsciiValue("type"), command_line);
    } else if (sync) {
      // Only the status decides: whatever the server sent, or -1 for none.
      int status = 0;
      SyncRequest::Get(command_line.WideValue("sync"), kSyncTimeoutMs, kSyncDeadlineMs, nullptr,
                       &status);
      return status != 0 ? status : -1;
    } else {
      SendStatisticsPings(command_line);
    }
  } catch (const std::exception&) {
    // Out of memory before a job could start: no job ran, no status came.
  }
  return sync ? -1 : 0;
}

int RunReporter() {
  // Keep the current directory out of the search path of any DLL loaded later.
  ::SetDllDirectoryW(L"");
  ::SetUnhandledExceptionFilter(TopLevelExceptionFilter);
  CommandLine::InitCurrent();
  const CommandLine* command_line = CommandLine::Current();
  if (!command_line) return 0;  // out of memory before anything could run
  return RunDispatch(*command_line);
}

}  // namespace reporter

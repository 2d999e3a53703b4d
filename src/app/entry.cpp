#include "app/entry.h"

#include <cstring>

#include "cmdline/command_line.h"
#include "crash/report_job.h"
#include "jobs/installer_logs.h"
#include "jobs/statistics_pings.h"
#include "jobs/wifi_report.h"
#include "net/get_requests.h"

namespace reporter {
namespace {

// The "type" values in the order they are compared; exactly one runs.
void RunTypedJob(const std::string& type) {
  if (type == "dump-process") {
    ReportJob job;
    job.Run();
    return;
  }
  if (type == "jank-process") {
    return;
  }
  if (type == "upload-wifi-report") {
    UploadWifiReport();
    return;
  }
  if (type == "upload-vantle-log") {
    UploadInstallerLogs();
    return;
  }
}

}  // namespace

LONG WINAPI TopLevelExceptionFilter(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

int RunDispatch(const CommandLine& command_line) {
  if (command_line.Contains("type")) {
    RunTypedJob(command_line.AsciiValue("type"));
    return 0;
  }
  if (command_line.Contains("sync")) {
    // Only the status decides: whatever the server sent, or -1 for none.
    int status = 0;
    SyncRequest::Get(command_line.WideValue("sync"), 2000, nullptr, &status);
    return status != 0 ? status : -1;
  }
  SendStatisticsPings();
  return 0;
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

#include "jobs/statistics_pings.h"

#include <windows.h>

#include <exception>
#include <functional>
#include <limits>
#include <string>

#include "cmdline/command_line.h"
#include "net/get_requests.h"
#include "platform/text.h"
#include "platform/unique_handle.h"
#include "delivery/kept_reports.h"
#include "net/report_settings.h"
#include "store/store_settings.h"

namespace reporter {
namespace {

void FetchPing(const std::wstring& url) {
  // Whether a ping got through is of no interest to the job.
  UrlFetch::Fetch(url, kEachStatisticsPingDeadlineMs);
}

}  // namespace

void RunPings(const CommandLine& command_line, uint32_t wait_limit_ms,
              const std::function<void(const std::wstring& url)>& fetch) {
  const std::wstring close_url = command_line.WideValue("close-browser-stats");
  if (!close_url.empty()) {
    const std::wstring pid_text = command_line.WideValue("browser_process_id");
    if (!pid_text.empty()) {
      // Read as C's strtol reads it: the digits before anything else count.
      int32_t pid = 0;
      ParseDecimalInt(pid_text, pid);
      WaitForProcessExit(static_cast<uint32_t>(pid), wait_limit_ms);
    }
    fetch(close_url);
  }
  // Numbered from 1 without gaps; the count stops at the largest number a
  // switch name can carry rather than overflow.
  for (int32_t n = 1;; ++n) {
    const std::string name = "normal-stats" + DecimalText(n);
    const std::wstring url = command_line.WideValue(name.c_str(), name.size());
    if (url.empty()) break;
    fetch(url);
    if (n == std::numeric_limits<int32_t>::max()) break;
  }
}

void SendStatisticsPings(const CommandLine& command_line) noexcept {
  SendStatisticsPings(command_line, kBrowserExitWaitMs);
}

void SendStatisticsPings(const CommandLine& command_line, uint32_t wait_limit_ms) noexcept {
  const StoreSettings settings = ReadStoreSettings();
  const UploadSettings upload_settings = ReadUploadSettings();
  try {
    RunPings(command_line, wait_limit_ms, FetchPing);
  } catch (const std::exception&) {
    // Out of memory: the pings not yet sent are dropped.
  }
  // The browser starts this job once it has ended: a good moment for the
  // crash reports that could not be sent before.
  DeliverAndBoundExistingDumps(settings, upload_settings);
}

void WaitForProcessExit(uint32_t pid, uint32_t limit_ms) {
  UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process) return;
  ::WaitForSingleObject(process.get(), limit_ms);
}

}  // namespace reporter

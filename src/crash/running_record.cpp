/*
 * Deletes a gone process's traces from the current user's registry, either one value or the whole
 * key; a key that cannot be opened leaves everything as it was, and the caller is not told.
 */
#include "crash/running_record.h"

#include <windows.h>

#include "platform/registry_key.h"
#include "platform/text.h"

namespace reporter {
namespace {

constexpr wchar_t kRunningKey[] = L"SOFTWARE\\ZarnBrowser\\Running";
constexpr wchar_t kRunningName[] = L"Running";

}  // namespace

void ClearRunningRecord(const std::wstring& process_type, int32_t pid) {
  // The main process gone means every record of the session is stale.
  if (process_type == L"browser") {
    // The subkey is removed by name through its parent, so the parent is opened here, not
    // kRunningKey.
    RegistryKey browser(HKEY_CURRENT_USER, kBrowserKey, KEY_WRITE | kBrowserKeysView);
    if (browser.valid()) browser.RemoveSubkey(kRunningName);
    return;
  }
  RegistryKey running(HKEY_CURRENT_USER, kRunningKey, KEY_WRITE | kBrowserKeysView);
  if (!running.valid()) return;
  // Type "renderer" with pid 4120 gives "renderer-4120"; a value under any other name stays.
  std::wstring name = process_type + L"-" + DecimalWideText(pid);
  running.RemoveValue(name.c_str());
}

}  // namespace reporter

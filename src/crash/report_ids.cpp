#include "crash/report_ids.h"

#include <windows.h>

#include <exception>

#include "platform/registry_key.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

// Taken around the value's read and write, so two reporters ending at once
// both keep their ids.
constexpr wchar_t kIdsMutex[] = L"Local\\ZarnReporter-LastReportIds";
constexpr DWORD kTurnMs = 2000;
// Longer than kKeptReportIds ids with their terminators: what is past it
// is not this program's value.
constexpr DWORD kValueBytesMax = 4096;

std::vector<std::wstring> ReadIds(HKEY key) {
  std::vector<wchar_t> units(kValueBytesMax / sizeof(wchar_t) + 2, L'\0');
  DWORD type = 0, bytes = kValueBytesMax;
  std::vector<std::wstring> ids;
  if (::RegQueryValueExW(key, kReportIdsValue, nullptr, &type, reinterpret_cast<BYTE*>(units.data()), &bytes) !=
          ERROR_SUCCESS ||
      type != REG_MULTI_SZ) {
    return ids;
  }
  // The buffer's zeroed tail ends a value written without its terminators.
  const size_t count = bytes / sizeof(wchar_t);
  for (size_t at = 0; at < count && units[at];) {
    std::wstring id(units.data() + at);
    at += id.size() + 1;
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

bool IsReportId(std::wstring_view text) {
  if (text.size() != 32) return false;
  for (wchar_t c : text) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

std::vector<std::wstring> WithNewestId(const std::vector<std::wstring>& kept, const std::wstring& id) {
  std::vector<std::wstring> ids{id};
  for (const std::wstring& other : kept) {
    if (ids.size() == kKeptReportIds) break;
    if (other != id && IsReportId(other)) ids.push_back(other);
  }
  return ids;
}

void RememberReportId(const std::wstring& id) {
  if (!IsReportId(id)) return;
  try {
    UniqueKernelHandle turn(::CreateMutexW(nullptr, FALSE, kIdsMutex));
    // Abandoned by a reporter that ended in its turn: ours now all the same.
    const bool held = turn && ::WaitForSingleObject(turn.get(), kTurnMs) != WAIT_TIMEOUT;
    RegistryKey browser(HKEY_CURRENT_USER, kBrowserKey, KEY_READ | KEY_WRITE | kBrowserKeysView);
    if (browser.valid()) {
      std::wstring value;
      for (const std::wstring& kept : WithNewestId(ReadIds(browser.get()), id)) {
        value += kept;
        value.push_back(L'\0');
      }
      value.push_back(L'\0');
      ::RegSetValueExW(browser.get(), kReportIdsValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                       static_cast<DWORD>(value.size() * sizeof(wchar_t)));
    }
    if (held) ::ReleaseMutex(turn.get());
  } catch (const std::exception&) {
    // Out of memory: the id is only not kept.
  }
}

}  // namespace reporter

#include "net/report_settings.h"

#include <windows.h>

#include <cwchar>
#include <vector>

#include "net/settings_defaults.h"
#include "platform/executable_folder.h"

namespace reporter {
namespace {

constexpr wchar_t kSection[] = L"Settings";
constexpr wchar_t kIniName[] = L"reporter.ini";
// Beyond this a value is not a URL or a credential but a broken file.
constexpr DWORD kLongestValue = 32768;

// reporter.ini in the executable's folder, or empty when the executable's
// path cannot be had.
std::wstring IniPath() {
  std::wstring folder;
  if (!ExecutableFolder(&folder)) return std::wstring();
  return folder + L"\\" + kIniName;
}

// Reads the whole text that GetPrivateProfileStringW gives, growing the
// buffer while it comes back cut. `key` null lists the section's keys.
bool ReadProfileText(const std::wstring& ini, const wchar_t* key, std::vector<wchar_t>* text) {
  std::vector<wchar_t>& buffer = *text;
  buffer.assign(256, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length =
        ::GetPrivateProfileStringW(kSection, key, L"", buffer.data(), size, ini.c_str());
    // A cut text comes back as size - 1 (a value) or size - 2 (a key list).
    const DWORD cut = key ? size - 1 : size - 2;
    if (length < cut) {
      buffer.resize(length + 1);
      return true;
    }
    if (size >= kLongestValue) return false;
    buffer.assign(size * 2, L'\0');
  }
}

bool KeyPresent(const std::wstring& ini, const wchar_t* key) {
  std::vector<wchar_t> keys;
  if (!ReadProfileText(ini, nullptr, &keys)) return false;
  // A list of NUL-terminated names; names compare without case.
  for (const wchar_t* name = keys.data(); *name; name += std::wcslen(name) + 1) {
    if (::CompareStringOrdinal(name, -1, key, -1, TRUE) == CSTR_EQUAL) return true;
  }
  return false;
}

std::wstring ReadSetting(const wchar_t* key, const wchar_t* built_in) {
  const std::wstring ini = IniPath();
  if (ini.empty() || ::GetFileAttributesW(ini.c_str()) == INVALID_FILE_ATTRIBUTES) return built_in;
  if (!KeyPresent(ini, key)) return built_in;
  std::vector<wchar_t> value;
  if (!ReadProfileText(ini, key, &value)) return built_in;
  return std::wstring(value.data());
}

}  // namespace

std::wstring ReportEndpointUrl() {
  return ReadSetting(L"ReportEndpointUrl", REPORTER_DEFAULT_ENDPOINT_URL);
}

std::wstring UploadCredentials() {
  return ReadSetting(L"UploadCredentials", REPORTER_DEFAULT_UPLOAD_CREDENTIALS);
}

}  // namespace reporter

#include "platform/settings.h"

#include <windows.h>

#include <cwchar>
#include <exception>
#include <vector>

#include "platform/executable_folder.h"
#include "platform/text.h"

namespace reporter {
namespace {

constexpr wchar_t kSection[] = L"Settings";
constexpr wchar_t kIniName[] = L"reporter.ini";
// Beyond this a value is not a URL or a credential but a broken file.
constexpr DWORD kLongestValue = 32768;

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

// The key's value when the file has the key, else false.
bool ReadKey(const std::wstring& ini, const wchar_t* key, std::wstring* value) {
  if (ini.empty() || ::GetFileAttributesW(ini.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  if (!KeyPresent(ini, key)) return false;
  std::vector<wchar_t> text;
  if (!ReadProfileText(ini, key, &text)) return false;
  value->assign(text.data());
  return true;
}

}  // namespace

std::wstring SettingsFilePath() {
  std::wstring folder;
  if (!ExecutableFolder(&folder)) return std::wstring();
  return folder + L"\\" + kIniName;
}

std::wstring ReadTextSetting(const std::wstring& ini, const wchar_t* key, const wchar_t* built_in) {
  std::wstring value;
  if (!ReadKey(ini, key, &value)) return built_in;
  return value;
}

std::wstring ReadTextSetting(const wchar_t* key, const wchar_t* built_in) {
  return ReadTextSetting(SettingsFilePath(), key, built_in);
}

uint32_t ReadNumberSetting(const std::wstring& ini, const wchar_t* key, uint32_t built_in,
                           uint32_t lowest, uint32_t highest) noexcept {
  try {
    std::wstring text;
    uint32_t value = 0;
    if (!ReadKey(ini, key, &text) || !ParsePlainDecimal(text, &value)) return built_in;
    return value >= lowest && value <= highest ? value : built_in;
  } catch (const std::exception&) {
    return built_in;
  }
}

uint32_t ReadNumberSetting(const wchar_t* key, uint32_t built_in, uint32_t lowest,
                           uint32_t highest) noexcept {
  try {
    return ReadNumberSetting(SettingsFilePath(), key, built_in, lowest, highest);
  } catch (const std::exception&) {
    return built_in;
  }
}

}  // namespace reporter

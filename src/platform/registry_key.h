// An owned handle to one open registry key. Opening with any writing right
// creates the key (and the path to it) when it is missing.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/unique_handle.h"

namespace reporter {

// The view of the browser's own keys. The browser, a 32-bit program, keeps
// them in the 32-bit view of HKEY_LOCAL_MACHINE\SOFTWARE, where the 32-bit
// build looks without asking; the 64-bit build asks for that view, so both
// builds read and remove the same values. (HKEY_CURRENT_USER\SOFTWARE has
// one view for both, and there the bit changes nothing.)
#ifdef _WIN64
constexpr REGSAM kBrowserKeysView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kBrowserKeysView = 0;
#endif

// The browser's own key, below HKEY_CURRENT_USER (in kBrowserKeysView).
inline constexpr wchar_t kBrowserKey[] = L"SOFTWARE\\ZarnBrowser";

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(HKEY root, const wchar_t* subkey, REGSAM access);
  ~RegistryKey();
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  HKEY get() const { return key_.get(); }
  bool valid() const { return key_.valid(); }
  void Close();

  // Windows status codes, 0 on success; the output is untouched on failure.
  LONG ReadString(const wchar_t* value_name, std::wstring* out) const;
  LONG RemoveValue(const wchar_t* value_name) const;
  // Removes the subkey and its whole subtree, deepest keys first.
  LONG RemoveSubkey(const wchar_t* name) const;

 private:
  UniqueRegistryHandle key_;
  REGSAM view_bits_ = 0;
};

// Removes the key at `path` below `root` with everything under it; a path
// that does not exist counts as removed.
LONG RemoveKeyTree(HKEY root, std::wstring_view path, REGSAM view_bits);
// Deletes one key without subkeys, through RegDeleteKeyExW where advapi32 has
// it (looked up on every call) and RegDeleteKeyW, which knows no views, else.
LONG RemoveKeyEntry(HKEY root, const std::wstring& path, REGSAM view_bits);

using RegDeleteKeyExFunction = LONG(WINAPI*)(HKEY, const wchar_t*, REGSAM, DWORD);
// RemoveKeyEntry with the lookup already made: null takes the RegDeleteKeyW
// path, as on a system whose advapi32 lacks RegDeleteKeyExW.
LONG RemoveKeyEntryWith(RegDeleteKeyExFunction delete_key_ex, HKEY root,
                        const std::wstring& path, REGSAM view_bits);

}  // namespace reporter

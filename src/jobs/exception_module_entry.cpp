/*
 * Adds or removes the registry value that lists an exception module. RunExceptionModuleEntry
 * settles the path and scope from the command line, WriteExceptionModuleEntry picks the root and
 * views, and WriteInView changes one view. Errors travel back as Windows codes and end up as the
 * exit code.
 */
#include "jobs/exception_module_entry.h"

#include <exception>

#include "cmdline/command_line.h"
#include "platform/executable_folder.h"
#include "platform/registry_key.h"

namespace reporter {
namespace {

constexpr wchar_t kModuleFileName[] = L"zarn_crash_module.dll";

LONG WriteInView(HKEY root, REGSAM view, const std::wstring& module_path, bool add) {
  if (add) {
    RegistryKey key(root, kExceptionModulesKey, KEY_SET_VALUE | view);
    // Whatever kept the key from opening is reported as access denied.
    if (!key.valid()) return ERROR_ACCESS_DENIED;
    const DWORD zero = 0;
    return ::RegSetValueExW(key.get(), module_path.c_str(), 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&zero), sizeof(zero));
  }
  HKEY raw = nullptr;
  LONG status = ::RegOpenKeyExW(root, kExceptionModulesKey, 0, KEY_SET_VALUE | view, &raw);
  // Without the key there is no value to remove, so removal has already succeeded.
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  UniqueRegistryHandle key(raw);
  status = ::RegDeleteValueW(key.get(), module_path.c_str());
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// The path made full, or empty when it cannot be.
std::wstring FullPath(const std::wstring& path) {
  if (path.empty() || path.size() >= 32767) return std::wstring();
  DWORD units = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (units == 0) return std::wstring();
  std::wstring full(units, L'\0');
  DWORD written = ::GetFullPathNameW(path.c_str(), units, &full[0], nullptr);
  // The first call counts the terminator and the second does not: 9, then 8 for "C:\a.dll". A
  // result of `units` or more means the path grew in between and was not written.
  if (written == 0 || written >= units) return std::wstring();
  full.resize(written);
  return full;
}

}  // namespace

LONG WriteExceptionModuleEntry(ModuleEntryScope scope, const std::wstring& module_path, bool add) noexcept {
  if (module_path.empty()) return ERROR_INVALID_PARAMETER;
  try {
    if (scope == ModuleEntryScope::kUser) return WriteInView(HKEY_CURRENT_USER, 0, module_path, add);
    // On 32-bit Windows both bits are ignored and name the one view.
    LONG status = WriteInView(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, module_path, add);
    // Written even when the first view failed, so one bad view does not hold back the other; the
    // earlier error is still the one returned.
    LONG other = WriteInView(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, module_path, add);
    return status != ERROR_SUCCESS ? status : other;
  } catch (const std::exception&) {
    return ERROR_OUTOFMEMORY;
  }
}

int RunExceptionModuleEntry(const CommandLine& command_line, bool add) noexcept {
  try {
    std::wstring module = command_line.WideValue("module");
    // Tests for the switch, not its value: an empty --module does not fall back to the default but
    // fails in FullPath.
    if (!command_line.Contains("module")) {
      std::wstring folder;
      if (!ExecutableFolder(&folder)) return ERROR_BAD_PATHNAME;
      module = folder + L"\\" + kModuleFileName;
    }
    const std::wstring full = FullPath(module);
    if (full.empty()) return ERROR_BAD_PATHNAME;
    const ModuleEntryScope scope =
        command_line.Contains("per-user") ? ModuleEntryScope::kUser : ModuleEntryScope::kMachine;
    return static_cast<int>(WriteExceptionModuleEntry(scope, full, add));
  } catch (const std::exception&) {
    return ERROR_OUTOFMEMORY;
  }
}

}  // namespace reporter

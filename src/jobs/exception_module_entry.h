// The installer's entry of the runtime exception module: the system's error
// reporting loads a module that a process registers only when it is also
// listed under this key, as a REG_DWORD 0 named by the module's full path.
// "type" "add-exception-module" and "remove-exception-module".
#pragma once

#include <windows.h>

#include <string>

namespace reporter {

class CommandLine;

// Under HKEY_LOCAL_MACHINE for every user of the machine, and under
// HKEY_CURRENT_USER for one user, where the system reads it too.
constexpr wchar_t kExceptionModulesKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules";

enum class ModuleEntryScope { kMachine, kUser };

// Adds (or, with add false, removes) the value named `module_path` (a full
// path) in the scope's key. The machine's key has two views on 64-bit
// Windows, and the system of either width must find a module of its width:
// both views are written. 0, or the first Windows error met; removing an
// entry that is not there succeeds.
LONG WriteExceptionModuleEntry(ModuleEntryScope scope, const std::wstring& module_path, bool add) noexcept;

// The job: --module=PATH (default: the module beside this program), made
// full; --per-user for the user's key. The exit code: 0, or the Windows
// error that stopped it.
int RunExceptionModuleEntry(const CommandLine& command_line, bool add) noexcept;

}  // namespace reporter

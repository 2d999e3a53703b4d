/* The runtime exception module: a DLL of its own (zarn_crash_module.dll,
 * built from zarn_crash_module.c for the browser's width, kernel32 only)
 * that the crash client registers at install with
 * WerRegisterRuntimeExceptionModule, the crash block's address as its
 * context. The system's error reporting loads it in its own process for
 * the failures that end a process without calling any handler in it (a
 * fast fail, a stack-cookie failure, RaiseFailFastException, heap
 * corruption), after it has frozen the failed process, and calls
 * OutOfProcessExceptionEventCallback. The module hands the failed thread,
 * record and context to the watcher through the block, waits for the dump
 * (bounded by the block's wait_ms) and declines the failure, so the system
 * goes on as it would. docs/integrating.md says what the installer must add
 * to the registry for the system to load it. */
#ifndef ZARN_CRASH_MODULE_H
#define ZARN_CRASH_MODULE_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module's file name, beside the program unless the client's settings
   name another path. */
#define ZARN_CRASH_MODULE_NAME L"zarn_crash_module.dll"

/* The module's longest wait for the watcher's answer when the block names
   none, and the longest it ever waits: the system's error reporting stands
   still meanwhile. */
#define ZARN_CRASH_MODULE_DEFAULT_WAIT_MS 60000u
#define ZARN_CRASH_MODULE_LONGEST_WAIT_MS 300000u

#ifndef ZARN_CRASH_MODULE_EXPORT
#define ZARN_CRASH_MODULE_EXPORT
#endif

/* WER_RUNTIME_EXCEPTION_INFORMATION as the system passes it, in its
   documented layout (its latest form; dwSize says how much of it the system
   filled in). Named apart from the SDK's werapi.h, which some toolchains'
   headers lack or cannot compile on their own. */
typedef struct ZarnWerExceptionInformation {
  DWORD dwSize;
  HANDLE hProcess;
  HANDLE hThread;
  EXCEPTION_RECORD exceptionRecord;
  CONTEXT context;
  PCWSTR pwszReportId;
  BOOL bIsFatal;
  DWORD dwReserved;
} ZarnWerExceptionInformation;

/* The three functions the system looks up by name, with their documented
   signatures. */
ZARN_CRASH_MODULE_EXPORT HRESULT WINAPI OutOfProcessExceptionEventCallback(
    PVOID pContext, const ZarnWerExceptionInformation * pExceptionInformation, BOOL *pbOwnershipClaimed,
    PWSTR pwszEventName, PDWORD pchSize, PDWORD pdwSignatureCount);
ZARN_CRASH_MODULE_EXPORT HRESULT WINAPI OutOfProcessExceptionEventSignatureCallback(
    PVOID pContext, const ZarnWerExceptionInformation * pExceptionInformation, DWORD dwIndex,
    PWSTR pwszName, PDWORD pchName, PWSTR pwszValue, PDWORD pchValue);
ZARN_CRASH_MODULE_EXPORT HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(
    PVOID pContext, const ZarnWerExceptionInformation * pExceptionInformation, PBOOL pbIsCustomDebugger,
    PWSTR pwszDebuggerLaunch, PDWORD pchDebuggerLaunch, PBOOL pbIsDebuggerAutolaunch);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_CRASH_MODULE_H */

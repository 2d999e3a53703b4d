/* The runtime exception module; see zarn_crash_module.h.
 *
 * It runs in the system's error-reporting process, on a failure of some
 * process that registered it, while that process is frozen. Everything it
 * reads comes from the failed process and is checked before it is used: a
 * context that is not the address of a crash block of that very process
 * (magic, layout, size, owner's id), a block whose failure is claimed
 * already (the client's own handlers caught it: never two reports), a
 * thread of another process, a process of the other width. Each of these
 * makes no report and changes nothing. The module never claims the
 * failure, so the system goes on as it would without it. */
#define ZARN_CRASH_MODULE_EXPORT __declspec(dllexport)
#include "zarn_crash_module.h"

#include <stddef.h>

#include "zarn_crash_block.h"

/* Where a field of the block lies in the owner. */
#define ZCM_AT(base, member) ((base) + (zcb_u64)offsetof(ZarnCrashBlock, member))


static int zcm_read(HANDLE process, zcb_u64 at, void *out, size_t size) {
  SIZE_T done = 0;
  if (at > (zcb_u64)(UINT_PTR)-1) return 0;
  return ReadProcessMemory(process, (LPCVOID)(UINT_PTR)at, out, size, &done) && done == size;
}

static int zcm_write(HANDLE process, zcb_u64 at, const void *data, size_t size) {
  SIZE_T done = 0;
  return WriteProcessMemory(process, (LPVOID)(UINT_PTR)at, data, size, &done) && done == size;
}

static int zcm_same_width(HANDLE process) {
  BOOL ours = FALSE, theirs = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &ours) || !IsWow64Process(process, &theirs)) return 0;
  return ours == theirs;
}

/* An event of the owner's, as a handle of this process allowed to set and
   wait on it only. */
static HANDLE zcm_owner_event(HANDLE process, zcb_u64 value) {
  HANDLE mine = NULL;
  if (!value || value > (zcb_u64)(UINT_PTR)-1) return NULL;
  if (!DuplicateHandle(process, (HANDLE)(UINT_PTR)value, GetCurrentProcess(), &mine,
                       SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0)) {
    return NULL;
  }
  return mine;
}

/* The checks of the information the system passes: its size, a failure that
   is fatal, a thread of the process given. The failed thread's id, or 0. */
static DWORD zcm_failed_thread(const ZarnWerExceptionInformation *info, DWORD process_id) {
  DWORD thread_id;
  if (info->dwSize < offsetof(ZarnWerExceptionInformation, pwszReportId)) return 0;
  /* The earlier forms end before bIsFatal and are all fatal. */
  if (info->dwSize >= offsetof(ZarnWerExceptionInformation, dwReserved) && !info->bIsFatal) return 0;
  thread_id = GetThreadId(info->hThread);
  if (!thread_id || GetProcessIdOfThread(info->hThread) != process_id) return 0;
  return thread_id;
}

static void zcm_hand_over(zcb_u64 block, const ZarnWerExceptionInformation *info) {
  ZarnCrashBlockHeader header;
  ZarnCrashBlockFailure failure;
  /* Static: a CONTEXT is large for the system's thread, and the system calls
     a module for one failure at a time. */
  static ZarnCrashBlockHandOver hand_over;
  HANDLE process = info->hProcess;
  DWORD process_id = GetProcessId(process), thread_id, wait_ms;
  long sequence, whole;
  HANDLE request, answer;

  if (!process_id || !zcm_same_width(process)) return;
  thread_id = zcm_failed_thread(info, process_id);
  if (!thread_id) return;
  if (!zcm_read(process, block, &header, sizeof(header))) return;
  /* A later layout only appends sections. */
  if (header.magic != ZARN_CRASH_BLOCK_MAGIC || header.layout < ZARN_CRASH_BLOCK_LAYOUT ||
      header.size < ZARN_CRASH_BLOCK_SIZE_WITH_HAND_OVER || header.process_id != process_id) {
    return;
  }
  if (!zcm_read(process, ZCM_AT(block, failure), &failure, sizeof(failure))) return;
  /* Claimed, or handed to the watcher: the client's own handlers have this
     failure (or an earlier one), and its report is theirs. */
  if (failure.claim || failure.ready) return;
  if (!zcm_read(process, ZCM_AT(block, hand_over), &hand_over, sizeof(hand_over))) return;

  request = zcm_owner_event(process, failure.request);
  answer = zcm_owner_event(process, failure.fatal_answer);
  if (!request || !answer) {
    if (request) CloseHandle(request);
    if (answer) CloseHandle(answer);
    return;
  }
  wait_ms = hand_over.wait_ms ? hand_over.wait_ms : ZARN_CRASH_MODULE_DEFAULT_WAIT_MS;
  if (wait_ms > ZARN_CRASH_MODULE_LONGEST_WAIT_MS) wait_ms = ZARN_CRASH_MODULE_LONGEST_WAIT_MS;

  /* Odd while the hand-over is written, even and new once it is whole. */
  sequence = (long)(((unsigned long)hand_over.sequence + 1u) | 1u);
  whole = (long)((unsigned long)sequence + 1u);
  if (!whole) whole = 2;

  hand_over.sequence = sequence;
  hand_over.code = (zcb_u32)info->exceptionRecord.ExceptionCode;
  hand_over.thread_id = thread_id;
  hand_over.exception_pointers = ZCM_AT(block, hand_over.pointers);
  hand_over.record = info->exceptionRecord;
  /* The chained record's address means nothing checked; the parameters
     are held to the record's room. */
  hand_over.record.ExceptionRecord = NULL;
  if (hand_over.record.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS) {
    hand_over.record.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
  }
  hand_over.context = info->context;
  hand_over.pointers.ExceptionRecord = (PEXCEPTION_RECORD)(UINT_PTR)ZCM_AT(block, hand_over.record);
  hand_over.pointers.ContextRecord = (PCONTEXT)(UINT_PTR)ZCM_AT(block, hand_over.context);

  if (zcm_write(process, ZCM_AT(block, hand_over.sequence), &sequence, sizeof(sequence)) &&
      zcm_write(process, ZCM_AT(block, hand_over.code),
                (const unsigned char *)&hand_over + offsetof(ZarnCrashBlockHandOver, code),
                sizeof(hand_over) - offsetof(ZarnCrashBlockHandOver, code)) &&
      zcm_write(process, ZCM_AT(block, hand_over.sequence), &whole, sizeof(whole))) {
    /* The failure section as the client's own failure path fills it in:
       claimed, the fields, then ready; the watcher is woken after. */
    long claim = (long)thread_id, ready = 1;
    failure.thread_id = thread_id;
    failure.exception_pointers = hand_over.exception_pointers;
    failure.code = hand_over.code;
    if (zcm_write(process, ZCM_AT(block, failure.claim), &claim, sizeof(claim)) &&
        zcm_write(process, ZCM_AT(block, failure.thread_id), &failure.thread_id, sizeof(failure.thread_id)) &&
        zcm_write(process, ZCM_AT(block, failure.exception_pointers), &failure.exception_pointers,
                  sizeof(failure.exception_pointers)) &&
        zcm_write(process, ZCM_AT(block, failure.code), &failure.code, sizeof(failure.code)) &&
        zcm_write(process, ZCM_AT(block, failure.ready), &ready, sizeof(ready)) && SetEvent(request)) {
      WaitForSingleObject(answer, wait_ms);
    }
  }
  CloseHandle(request);
  CloseHandle(answer);
}

/* The DLL's entry point when it is built without a C runtime (as the
   project builds it); a build with one may leave it unused. */
BOOL WINAPI zcm_entry(HINSTANCE instance, DWORD reason, LPVOID reserved);
BOOL WINAPI zcm_entry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}

HRESULT WINAPI OutOfProcessExceptionEventCallback(PVOID pContext,
                                                  const ZarnWerExceptionInformation * pExceptionInformation,
                                                  BOOL *pbOwnershipClaimed, PWSTR pwszEventName, PDWORD pchSize,
                                                  PDWORD pdwSignatureCount) {
  (void)pwszEventName;
  (void)pchSize;
  (void)pdwSignatureCount;
  if (pbOwnershipClaimed) *pbOwnershipClaimed = FALSE;
  if (pExceptionInformation && pContext) zcm_hand_over((zcb_u64)(UINT_PTR)pContext, pExceptionInformation);
  return S_OK;
}

/* Called only for a failure a module claimed; this one never claims. */
HRESULT WINAPI OutOfProcessExceptionEventSignatureCallback(PVOID pContext,
                                                           const ZarnWerExceptionInformation * pExceptionInformation,
                                                           DWORD dwIndex, PWSTR pwszName, PDWORD pchName,
                                                           PWSTR pwszValue, PDWORD pchValue) {
  (void)pContext;
  (void)pExceptionInformation;
  (void)dwIndex;
  (void)pwszName;
  (void)pchName;
  (void)pwszValue;
  (void)pchValue;
  return E_NOTIMPL;
}

HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(
    PVOID pContext, const ZarnWerExceptionInformation * pExceptionInformation, PBOOL pbIsCustomDebugger,
    PWSTR pwszDebuggerLaunch, PDWORD pchDebuggerLaunch, PBOOL pbIsDebuggerAutolaunch) {
  (void)pContext;
  (void)pExceptionInformation;
  (void)pwszDebuggerLaunch;
  (void)pchDebuggerLaunch;
  if (pbIsCustomDebugger) *pbIsCustomDebugger = FALSE;
  if (pbIsDebuggerAutolaunch) *pbIsDebuggerAutolaunch = FALSE;
  return S_OK;
}

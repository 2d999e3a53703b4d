/* Plays the part of the system's error reporting for a failure that no
 * handler in the failed process sees, as docs/integrating.md describes it
 * ("Playing the system's part"):
 *
 *   wer_stand_in --module=PATH [--context=found|ADDRESS] -- PROGRAM [ARGS...]
 *
 * Starts PROGRAM with its standard output on a pipe and copies every line
 * of it to its own. PROGRAM prints
 *
 *   about-to-fail tid=T code=C [parameter=P]
 *
 * (decimal) when thread T is about to fail with code C; the stand-in then
 * does what the system does: it freezes the process (suspends every thread
 * of it), takes the failed thread's context, makes the exception record
 * (C, non-continuable, at the thread's instruction, P as its one parameter),
 * loads the module, looks up its callback by name and calls it with a
 * WER_RUNTIME_EXCEPTION_INFORMATION of its latest form and the context the
 * process registered: "found" looks for it at the start of the process's
 * allocations, where the crash block lies (see the guide), an ADDRESS is
 * passed as it is. It prints
 *
 *   context=ADDRESS|none
 *   callback hr=H claimed=N ms=M
 *
 * then ends the process with C, as the system does once the modules are
 * done, and exits with the process's exit code. Exit code 90 when something
 * of its own fails. */
#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "zarn_crash_block.h"
#include "zarn_crash_module.h"

typedef HRESULT(WINAPI *Callback)(PVOID, const ZarnWerExceptionInformation *, BOOL *, PWSTR, PDWORD, PDWORD);

static void Say(const char *text) {
  fputs(text, stdout);
  fflush(stdout);
}

static int Fail(const char *what) {
  printf("stand-in failed: %s (%lu)\n", what, GetLastError());
  fflush(stdout);
  return 90;
}

/* Every thread of the process, suspended; the count, or -1. */
static int Freeze(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry;
  int frozen = 0;
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  entry.dwSize = sizeof(entry);
  if (Thread32First(snapshot, &entry)) {
    do {
      if (entry.th32OwnerProcessID == pid) {
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread) {
          if (SuspendThread(thread) != (DWORD)-1) ++frozen;
          CloseHandle(thread);
        }
      }
      entry.dwSize = sizeof(entry);
    } while (Thread32Next(snapshot, &entry));
  }
  CloseHandle(snapshot);
  return frozen;
}

/* The crash block: a region at the start of an allocation of the process's
   own that begins with a block header naming the process. */
static UINT_PTR FindBlock(HANDLE process, DWORD pid) {
  MEMORY_BASIC_INFORMATION region;
  UINT_PTR at = 0;
  while (VirtualQueryEx(process, (LPCVOID)at, &region, sizeof(region)) == sizeof(region)) {
    UINT_PTR next = (UINT_PTR)region.BaseAddress + region.RegionSize;
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE && region.Protect == PAGE_READWRITE &&
        region.BaseAddress == region.AllocationBase) {
      ZarnCrashBlockHeader header;
      SIZE_T got = 0;
      if (ReadProcessMemory(process, region.BaseAddress, &header, sizeof(header), &got) &&
          got == sizeof(header) && header.magic == ZARN_CRASH_BLOCK_MAGIC && header.process_id == pid) {
        return (UINT_PTR)region.BaseAddress;
      }
    }
    if (next <= at) break;
    at = next;
  }
  return 0;
}

static const wchar_t *Switch(int argc, wchar_t **argv, const wchar_t *name) {
  size_t n = wcslen(name);
  int i;
  for (i = 1; i < argc && wcscmp(argv[i], L"--"); ++i) {
    if (!wcsncmp(argv[i], L"--", 2) && !wcsncmp(argv[i] + 2, name, n) && argv[i][2 + n] == L'=') {
      return argv[i] + 3 + n;
    }
  }
  return NULL;
}

/* The program's command line from the arguments after "--", each quoted. */
static int CommandAfterDashes(int argc, wchar_t **argv, wchar_t *out, size_t capacity) {
  size_t used = 0;
  int i = 1, first = 1;
  while (i < argc && wcscmp(argv[i], L"--")) ++i;
  if (++i >= argc) return 0;
  for (; i < argc; ++i) {
    int n = _snwprintf(out + used, capacity - used, first ? L"\"%ls\"" : L" \"%ls\"", argv[i]);
    if (n < 0 || (size_t)n >= capacity - used) return 0;
    used += (size_t)n;
    first = 0;
  }
  return 1;
}

int wmain(int argc, wchar_t **argv) {
  static wchar_t command[8192];
  static ZarnWerExceptionInformation info;
  const wchar_t *module_path = Switch(argc, argv, L"module");
  const wchar_t *context_switch = Switch(argc, argv, L"context");
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
  STARTUPINFOW startup;
  PROCESS_INFORMATION child;
  HANDLE read_end, write_end, thread;
  char line[512];
  size_t used = 0;
  unsigned long tid = 0, code = 0, parameter = 0;
  int have_parameter = 0, about = 0;
  UINT_PTR context = 0;
  HMODULE module;
  Callback callback;
  BOOL claimed = TRUE;
  WCHAR event_name[64];
  DWORD event_size = 64, signatures = 0, start, exit_code = 0;
  HRESULT hr;

  if (!module_path || !CommandAfterDashes(argc, argv, command, sizeof(command) / sizeof(command[0]))) {
    return Fail("usage");
  }
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return Fail("pipe");
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (!CreateProcessW(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) return Fail("start");
  CloseHandle(write_end);

  /* The program's lines, until it says it is about to fail. */
  while (!about) {
    char c;
    DWORD got = 0;
    if (!ReadFile(read_end, &c, 1, &got, NULL) || got == 0) break;
    if (used + 1 < sizeof(line)) line[used++] = c;
    if (c != '\n') continue;
    line[used] = '\0';
    Say(line);
    if (!strncmp(line, "about-to-fail ", 14)) {
      const char *p = strstr(line, "parameter=");
      about = sscanf(line, "about-to-fail tid=%lu code=%lu", &tid, &code) == 2;
      if (p) have_parameter = sscanf(p, "parameter=%lu", &parameter) == 1;
    }
    used = 0;
  }
  if (!about) {
    WaitForSingleObject(child.hProcess, INFINITE);
    GetExitCodeProcess(child.hProcess, &exit_code);
    printf("ended without failing exit=%lu\n", exit_code);
    return (int)exit_code;
  }

  if (Freeze(child.dwProcessId) <= 0) return Fail("freeze");
  thread = OpenThread(THREAD_ALL_ACCESS, FALSE, tid);
  if (!thread) return Fail("thread");
  info.dwSize = sizeof(info);
  info.hProcess = child.hProcess;
  info.hThread = thread;
  info.context.ContextFlags = CONTEXT_ALL;
  if (!GetThreadContext(thread, &info.context)) return Fail("context");
  info.exceptionRecord.ExceptionCode = code;
  info.exceptionRecord.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
#if defined(_WIN64)
  info.exceptionRecord.ExceptionAddress = (PVOID)(UINT_PTR)info.context.Rip;
#else
  info.exceptionRecord.ExceptionAddress = (PVOID)(UINT_PTR)info.context.Eip;
#endif
  if (have_parameter) {
    info.exceptionRecord.NumberParameters = 1;
    info.exceptionRecord.ExceptionInformation[0] = parameter;
  }
  info.pwszReportId = NULL;
  info.bIsFatal = TRUE;

  if (context_switch && wcscmp(context_switch, L"found")) {
    context = (UINT_PTR)_wcstoui64(context_switch, NULL, 0);
    printf("context=%llu\n", (unsigned long long)context);
  } else {
    context = FindBlock(child.hProcess, child.dwProcessId);
    if (context) {
      printf("context=%llu\n", (unsigned long long)context);
    } else {
      printf("context=none\n");
    }
  }
  fflush(stdout);

  module = LoadLibraryW(module_path);
  if (!module) return Fail("load");
  callback = (Callback)(void *)GetProcAddress(module, "OutOfProcessExceptionEventCallback");
  if (!callback) return Fail("callback");
  start = GetTickCount();
  hr = callback((PVOID)context, &info, &claimed, event_name, &event_size, &signatures);
  printf("callback hr=%08lX claimed=%d ms=%lu\n", (unsigned long)hr, claimed ? 1 : 0, GetTickCount() - start);
  fflush(stdout);

  TerminateProcess(child.hProcess, code);
  WaitForSingleObject(child.hProcess, INFINITE);
  GetExitCodeProcess(child.hProcess, &exit_code);
  /* What the frozen process still had for its pipe. */
  for (;;) {
    char rest[256];
    DWORD got = 0;
    if (!ReadFile(read_end, rest, sizeof(rest), &got, NULL) || got == 0) break;
    fwrite(rest, 1, got, stdout);
  }
  fflush(stdout);
  return (int)exit_code;
}

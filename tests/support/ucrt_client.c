/* The crash client in a program linked to the UCRT, whose C runtime calls
 * the invalid-parameter and pure-call handlers the client installs (the
 * msvcrt.dll the other test programs use calls neither for them under
 * Wine). It prints what client_crash.exe prints: the client's two lines.
 *
 *   ucrt_client.exe KIND [--reporter=PATH] [--wait=MS]
 *
 * KIND:
 *   invalid-parameter  strcpy_s into no buffer
 *   pure-call          the runtime's pure virtual call
 *   own-filter         installs a filter of its own, then the client, then
 *                      uninstalls the client, and prints "filter=own" when
 *                      its filter is the one in place again (else
 *                      "filter=other"); then it faults, and its own filter
 *                      prints "own filter ran" and ends the program with 7
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "zarn_crash_client.h"

int __cdecl _purecall(void);

static const wchar_t *tool_switch(int argc, wchar_t **argv, const wchar_t *name) {
  size_t length = wcslen(name);
  int i;
  for (i = 2; i < argc; ++i) {
    if (wcsncmp(argv[i], L"--", 2) == 0 && wcsncmp(argv[i] + 2, name, length) == 0 &&
        argv[i][2 + length] == L'=') {
      return argv[i] + 3 + length;
    }
  }
  return NULL;
}

static LONG WINAPI own_filter(EXCEPTION_POINTERS *pointers) {
  DWORD written;
  (void)pointers;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "own filter ran\n", 15, &written, NULL);
  TerminateProcess(GetCurrentProcess(), 7);
  return EXCEPTION_EXECUTE_HANDLER;
}

int wmain(int argc, wchar_t **argv) {
  ZarnCrashClientSettings settings;
  const wchar_t *wait;
  if (argc < 2) return 2;
  memset(&settings, 0, sizeof settings);
  settings.size = sizeof settings;
  settings.reporter_path = tool_switch(argc, argv, L"reporter");
  wait = tool_switch(argc, argv, L"wait");
  settings.wait_ms = wait ? (unsigned)wcstoul(wait, NULL, 10) : 0;
  settings.process_type = L"client-ucrt";
  settings.failure_output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (wcscmp(argv[1], L"own-filter") == 0) {
    LPTOP_LEVEL_EXCEPTION_FILTER now;
    SetUnhandledExceptionFilter(own_filter);
    if (!ZarnCrashClientInstall(&settings)) return 2;
    ZarnCrashClientUninstall();
    now = SetUnhandledExceptionFilter(own_filter);
    printf("filter=%s\n", now == own_filter ? "own" : "other");
    fflush(stdout);
    {
      volatile UINT_PTR unmapped = 16;
      *(volatile int *)unmapped = 1;
    }
    return 0;
  }
  if (!ZarnCrashClientInstall(&settings)) return 2;
  if (wcscmp(argv[1], L"invalid-parameter") == 0) {
    char *nowhere = NULL;
    strcpy_s(nowhere, 1, "a");
  } else if (wcscmp(argv[1], L"pure-call") == 0) {
    _purecall();
  }
  printf("went on\n");
  return 0;
}

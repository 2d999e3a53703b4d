/* A stand-in for the browser in the end-to-end tests, left running while the
 * program works beside it. Every mode prints one line when it is ready.
 *
 *   standin.exe live <ms|forever> [marker]
 *       prints its process id, lives that long, then creates the marker
 *       file (when given) as its very last act and exits.
 *   standin.exe lock <path>
 *       opens the file for reading and writing without sharing, prints
 *       "locked" and holds it until killed.
 *   standin.exe event <name> <ms>
 *       creates the named manual-reset event, prints "ready", waits up to
 *       <ms> for it and prints "set" or "timeout". */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void Say(const char* text) {
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && wcscmp(argv[1], L"live") == 0) {
    DWORD ms = wcscmp(argv[2], L"forever") == 0 ? INFINITE : (DWORD)_wtol(argv[2]);
    printf("%lu\n", (unsigned long)GetCurrentProcessId());
    fflush(stdout);
    Sleep(ms);
    if (argc >= 4) {
      HANDLE marker = CreateFileW(argv[3], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
      if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    }
    return 0;
  }
  if (argc == 3 && wcscmp(argv[1], L"lock") == 0) {
    HANDLE file = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
      Say("failed");
      return 1;
    }
    Say("locked");
    Sleep(INFINITE);
    return 0;
  }
  if (argc == 4 && wcscmp(argv[1], L"event") == 0) {
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, argv[2]);
    if (!event) {
      Say("failed");
      return 1;
    }
    Say("ready");
    Say(WaitForSingleObject(event, (DWORD)_wtol(argv[3])) == WAIT_OBJECT_0 ? "set" : "timeout");
    CloseHandle(event);
    return 0;
  }
  return 2;
}

/* A stand-in for reporter.exe, for the crash client's tests: the client
 * starts it as it starts the reporter. It writes its command line, as the
 * system hands it over, and then the arguments as CommandLineToArgvW splits
 * them, one per line (UTF-16), to the file that STAND_IN_REPORTER_LOG names,
 * then does what STAND_IN_REPORTER_MODE says. Asked to watch
 * (--type=watcher), it ends at once and writes nothing, as a reporter that
 * cannot watch does: the client then takes the way without a watcher, which
 * these tests look at. Otherwise it does what STAND_IN_REPORTER_MODE says:
 *   set-event  sets the event that --event names and stays STAND_IN_REPORTER_SECONDS (default 5)
 *   silent     never sets it and stays as long
 *   exit       ends at once with exit code 0
 *   failure-only  sets the event of a failure's report at once, never that
 *              of a live report (ReportNow), and stays as long */
#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>
#include <wchar.h>

static void WriteText(HANDLE file, const wchar_t *text) {
  DWORD written;
  WriteFile(file, text, (DWORD)(wcslen(text) * sizeof(wchar_t)), &written, NULL);
}

int wmain(void) {
  wchar_t mode[32] = L"set-event", log[1024] = L"", seconds[16] = L"5";
  const wchar_t *line = GetCommandLineW();
  int argc = 0, i;
  wchar_t **argv = CommandLineToArgvW(line, &argc);
  for (i = 1; argv && i < argc; ++i) {
    if (wcscmp(argv[i], L"--type=watcher") == 0) return 0;
  }
  GetEnvironmentVariableW(L"STAND_IN_REPORTER_MODE", mode, 32);
  GetEnvironmentVariableW(L"STAND_IN_REPORTER_SECONDS", seconds, 16);
  if (GetEnvironmentVariableW(L"STAND_IN_REPORTER_LOG", log, 1024)) {
    HANDLE file = CreateFileW(log, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
      WriteText(file, line);
      WriteText(file, L"\n");
      for (i = 0; argv && i < argc; ++i) {
        WriteText(file, argv[i]);
        WriteText(file, L"\n");
      }
      CloseHandle(file);
    }
  }
  if (wcscmp(mode, L"exit") == 0) return 0;
  if (wcscmp(mode, L"set-event") == 0 || wcscmp(mode, L"failure-only") == 0) {
    for (i = 1; argv && i < argc; ++i) {
      if (wcsncmp(argv[i], L"--event=", 8) == 0 &&
          (wcscmp(mode, L"set-event") == 0 || wcsstr(argv[i], L"-failure-") != NULL)) {
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[i] + 8);
        if (event) {
          SetEvent(event);
          CloseHandle(event);
        }
      }
    }
  }
  Sleep((DWORD)_wtoi(seconds) * 1000);
  return 0;
}

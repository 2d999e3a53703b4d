/* Stands where reporter.exe stands and records which job each start asks
 * for: appends the value of --type (or "none") and a newline to
 * RECORDING_REPORTER_LOG, then runs reporter-real.exe beside it with the same
 * arguments and ends with its exit code, so everything else happens as with
 * the real program. A test reads from the record which processes were
 * started, and when. */
#include <windows.h>

#include <wchar.h>

/* The command line past the program's own name, as the system hands it over. */
static const wchar_t *Arguments(const wchar_t *line) {
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  return line;
}

static void Record(const wchar_t *arguments) {
  wchar_t log[1024], entry[64] = L"none";
  const wchar_t *type = wcsstr(arguments, L"--type=");
  HANDLE file;
  DWORD written;
  char text[80];
  int i, n = 0;
  if (!GetEnvironmentVariableW(L"RECORDING_REPORTER_LOG", log, 1024)) return;
  if (type) {
    type += 7;
    for (i = 0; i < 63 && type[i] && type[i] != L' '; ++i) entry[i] = type[i];
    entry[i] = 0;
  }
  for (i = 0; entry[i] && n < 78; ++i) text[n++] = (char)entry[i];
  text[n++] = '\n';
  file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  WriteFile(file, text, (DWORD)n, &written, NULL);
  CloseHandle(file);
}

int wmain(void) {
  static wchar_t path[MAX_PATH], line[32768];
  const wchar_t *arguments = Arguments(GetCommandLineW());
  STARTUPINFOW startup;
  PROCESS_INFORMATION process;
  DWORD code = 1, n = GetModuleFileNameW(NULL, path, MAX_PATH);
  Record(arguments);
  while (n > 0 && path[n - 1] != L'\\') --n;
  path[n] = 0;
  wcscat(path, L"reporter-real.exe");
  wcscpy(line, L"\"");
  wcscat(line, path);
  wcscat(line, L"\"");
  wcsncat(line, arguments, 32000);
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  if (!CreateProcessW(path, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return 1;
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &code);
  return (int)code;
}

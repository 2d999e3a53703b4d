/* The crash client's Running value, by the table the program's C++ tests
 * read too (tests/data/running_values.tsv):
 *
 *   running_value_cases.exe TABLE
 *
 * For each row, installs the client with the row's process type, checks
 * that the value the table names (with this process's id) is there, and
 * that uninstalling removes it. Prints "ok CASE" or "FAIL CASE: why" for
 * each row; the exit code is the number of rows that failed (99 when the
 * table cannot be read).
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "zarn_crash_client.h"

#define RUNNING_KEY L"SOFTWARE\\ZarnBrowser\\Running"
#define MAX_FIELD 256

static int has_value(const wchar_t *name) {
  HKEY key;
  int found;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUNNING_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return 0;
  }
  found = RegQueryValueExW(key, name, NULL, NULL, NULL, NULL) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

/* `pattern` with "{pid}" replaced by this process's id. */
static void with_pid(const wchar_t *pattern, wchar_t *out, size_t capacity) {
  const wchar_t *at = wcsstr(pattern, L"{pid}");
  if (!at) {
    swprintf(out, capacity, L"%ls", pattern);
    return;
  }
  swprintf(out, capacity, L"%.*ls%lu%ls", (int)(at - pattern), pattern,
           (unsigned long)GetCurrentProcessId(), at + 5);
}

static int check_row(wchar_t fields[][MAX_FIELD]) {
  ZarnCrashClientSettings settings;
  wchar_t value[MAX_FIELD + 16];
  memset(&settings, 0, sizeof settings);
  settings.size = sizeof settings;
  settings.process_type = fields[1];
  with_pid(fields[2], value, sizeof value / sizeof value[0]);
  if (!ZarnCrashClientInstall(&settings)) {
    printf("FAIL %ls: install failed\n", fields[0]);
    return 1;
  }
  if (!has_value(value)) {
    printf("FAIL %ls: no value %ls after install\n", fields[0], value);
    ZarnCrashClientUninstall();
    return 1;
  }
  ZarnCrashClientUninstall();
  if (has_value(value)) {
    printf("FAIL %ls: value %ls left after uninstall\n", fields[0], value);
    return 1;
  }
  printf("ok %ls\n", fields[0]);
  return 0;
}

int wmain(int argc, wchar_t **argv) {
  FILE *table;
  char line[4096];
  int failed = 0;
  if (argc < 2 || !(table = _wfopen(argv[1], L"rb"))) return 99;
  while (fgets(line, sizeof line, table)) {
    wchar_t wide[4096];
    wchar_t fields[4][MAX_FIELD];
    wchar_t *field;
    int count = 0;
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0' || line[0] == '#') continue;
    if (!MultiByteToWideChar(CP_UTF8, 0, line, -1, wide, 4096)) return 99;
    for (field = wide; field && count < 4;) {
      wchar_t *tab = wcschr(field, L'\t');
      if (tab) *tab = L'\0';
      swprintf(fields[count++], MAX_FIELD, L"%ls", field);
      field = tab ? tab + 1 : NULL;
    }
    if (count != 4) {
      printf("FAIL row with %d fields\n", count);
      ++failed;
      continue;
    }
    failed += check_row(fields);
  }
  fclose(table);
  fflush(stdout);
  return failed;
}

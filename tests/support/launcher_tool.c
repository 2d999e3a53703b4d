/* Starts programs with exact command lines and reports their whole exit
 * codes, which the Linux exit status of wine cuts to 8 bits. It runs any
 * number of lines one after another, so that a fuzzing run pays for one start
 * of the launcher instead of one per line.
 *
 *   launcher.exe <command-file> <result-file> <limit-ms>
 *
 * The command file holds UTF-16LE command lines, each ended by one NUL unit.
 * Each is passed to CreateProcessW unchanged; the child inherits the standard
 * handles and the current folder. For each line one result line is written:
 * the whole exit code in decimal (signed 32-bit), "timeout" when the child
 * was still running after the limit (it is then terminated), or "nostart"
 * when it could not be started; then a space and the run's time in ms. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  DWORD limit = (DWORD)_wtoi(argv[3]);
  HANDLE in = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (in == INVALID_HANDLE_VALUE) return 3;
  DWORD size = GetFileSize(in, NULL);
  wchar_t* text = (wchar_t*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size + 2 * sizeof(wchar_t));
  DWORD got = 0;
  if (!text || (size && !ReadFile(in, text, size, &got, NULL)) || got != size) return 4;
  CloseHandle(in);
  FILE* out = _wfopen(argv[2], L"w");
  if (!out) return 6;

  size_t units = size / sizeof(wchar_t);
  size_t start = 0;
  while (start < units) {
    size_t end = start;
    while (end < units && text[end] != 0) ++end;
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    ZeroMemory(&si, sizeof(si));
    ZeroMemory(&pi, sizeof(pi));
    si.cb = sizeof(si);
    /* CreateProcessW may write into the line; it is ours, NUL-ended. */
    DWORD started = GetTickCount();
    if (!CreateProcessW(NULL, text + start, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
      fprintf(out, "nostart");
    } else if (WaitForSingleObject(pi.hProcess, limit) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 5000);
      fprintf(out, "timeout");
    } else {
      DWORD code = 0;
      GetExitCodeProcess(pi.hProcess, &code);
      fprintf(out, "%ld", (long)(LONG)code);
    }
    fprintf(out, " %lu\n", (unsigned long)(GetTickCount() - started));
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    fflush(out);
    start = end + 1;
  }
  fclose(out);
  return 0;
}

/* Starts programs with exact command lines and reports their whole exit
 * codes, which the Linux exit status of wine cuts to 8 bits. It runs any
 * number of lines one after another, so that a fuzzing run pays for one start
 * of the launcher instead of one per line; with "together" it starts every
 * line first and then waits for them all, so the programs run at once.
 *
 *   launcher.exe <command-file> <result-file> <limit-ms> [together]
 *
 * The command file holds UTF-16LE command lines, each ended by one NUL unit.
 * Each is passed to CreateProcessW unchanged; the child inherits the standard
 * handles and the current folder. For each line one result line is written:
 * the whole exit code in decimal (signed 32-bit), "timeout" when the child
 * was still running after the limit (it is then terminated), or "nostart"
 * when it could not be started; then a space and the run's time in ms (from
 * the start of the first line, with "together"). */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
  PROCESS_INFORMATION pi;
  BOOL started;
  DWORD start_ms;
} Run;

static BOOL Start(wchar_t* line, Run* run) {
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof(si));
  si.cb = sizeof(si);
  /* On a loaded machine Wine's 64-bit prefix has been seen to refuse a start
   * for a moment (once in thousands, on two cores); the program never ran
   * then, so trying again a little later tells nothing about it. */
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt) Sleep(200);
    ZeroMemory(&run->pi, sizeof(run->pi));
    run->start_ms = GetTickCount();
    /* CreateProcessW may write into the line; it is ours, NUL-ended. */
    run->started = CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &run->pi);
    if (run->started) break;
  }
  return run->started;
}

/* Waits for one run until `deadline_ms` (a GetTickCount value), writes its
 * result line and closes its handles. */
static void Finish(FILE* out, Run* run, DWORD deadline_ms, DWORD since_ms) {
  if (!run->started) {
    fprintf(out, "nostart");
  } else {
    DWORD now = GetTickCount();
    DWORD wait = (LONG)(deadline_ms - now) > 0 ? deadline_ms - now : 0;
    if (WaitForSingleObject(run->pi.hProcess, wait) != WAIT_OBJECT_0) {
      TerminateProcess(run->pi.hProcess, 1);
      WaitForSingleObject(run->pi.hProcess, 5000);
      fprintf(out, "timeout");
    } else {
      DWORD code = 0;
      GetExitCodeProcess(run->pi.hProcess, &code);
      fprintf(out, "%ld", (long)(LONG)code);
    }
  }
  fprintf(out, " %lu\n", (unsigned long)(GetTickCount() - since_ms));
  if (run->pi.hThread) CloseHandle(run->pi.hThread);
  if (run->pi.hProcess) CloseHandle(run->pi.hProcess);
  fflush(out);
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && !(argc == 5 && wcscmp(argv[4], L"together") == 0)) return 2;
  BOOL together = argc == 5;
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
  size_t lines = 0;
  for (size_t i = 0; i < units; ++i) lines += text[i] == 0;
  if (units && text[units - 1] != 0) ++lines;
  Run* runs = (Run*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (lines + 1) * sizeof(Run));
  if (!runs) return 5;

  size_t start = 0;
  size_t count = 0;
  DWORD first_ms = GetTickCount();
  while (start < units) {
    size_t end = start;
    while (end < units && text[end] != 0) ++end;
    Run* run = &runs[count++];
    Start(text + start, run);
    if (!together) Finish(out, run, run->start_ms + limit, run->start_ms);
    start = end + 1;
  }
  if (together) {
    for (size_t i = 0; i < count; ++i) Finish(out, &runs[i], first_ms + limit, first_ms);
  }
  fclose(out);
  return 0;
}

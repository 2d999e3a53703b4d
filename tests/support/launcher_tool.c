/* Starts a program with an exact command line and reports its whole exit
 * code, which the Linux exit status of wine cuts to 8 bits.
 *
 *   launcher.exe <command-file> <exit-code-file>
 *
 * The command file holds the child's whole command line as UTF-16LE (no
 * byte-order mark), passed to CreateProcessW unchanged, so tests control the
 * exact text the child sees: quotes, backslashes, non-ASCII and lone
 * surrogates included. The child inherits the standard handles and the
 * current folder. The exit code is written to the second file in decimal
 * (signed 32-bit); the launcher's own status is 0 when the child ran. */
#include <windows.h>
#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HANDLE in = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (in == INVALID_HANDLE_VALUE) return 3;
  DWORD size = GetFileSize(in, NULL);
  wchar_t* child = (wchar_t*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size + 2 * sizeof(wchar_t));
  DWORD got = 0;
  if (!child || (size && !ReadFile(in, child, size, &got, NULL)) || got != size) return 4;
  CloseHandle(in);

  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  ZeroMemory(&si, sizeof(si));
  si.cb = sizeof(si);
  if (!CreateProcessW(NULL, child, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return 5;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  FILE* f = _wfopen(argv[2], L"w");
  if (!f) return 6;
  fprintf(f, "%ld\n", (long)(LONG)code);
  fclose(f);
  return 0;
}

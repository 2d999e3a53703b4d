/* Whether a stack overflow reaches the unhandled-exception filter: a second
 * thread recurses until its stack is spent. Prints "filter <code>" (hex) when
 * the filter is called, "thread ended <exit code>" when the thread ends
 * without it (as 64-bit Wine does). */
#include <windows.h>

#include <stdio.h>

static volatile int sink;

static LONG WINAPI Filter(EXCEPTION_POINTERS *pointers) {
  char line[64];
  DWORD written;
  int n = wsprintfA(line, "filter %08lX\n", pointers->ExceptionRecord->ExceptionCode);
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)n, &written, NULL);
  TerminateProcess(GetCurrentProcess(), 0);
  return EXCEPTION_EXECUTE_HANDLER;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) static int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = (char)depth;
  return Recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

static DWORD WINAPI Overflow(LPVOID unused) {
  (void)unused;
  sink = Recurse(0);
  return 0;
}

int wmain(void) {
  DWORD code = 0;
  HANDLE thread;
  SetUnhandledExceptionFilter(Filter);
  thread = CreateThread(NULL, 0, Overflow, NULL, 0, NULL);
  if (!thread) return 2;
  WaitForSingleObject(thread, INFINITE);
  GetExitCodeThread(thread, &code);
  printf("thread ended %08lX\n", code);
  return 0;
}

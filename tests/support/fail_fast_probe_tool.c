/* What the platform does with the failures that, on Windows, end a process
 * without calling any exception handler of its own: a fast fail
 * (`int 0x29`, what __fastfail compiles to), a stack-cookie failure (the
 * same instruction with the cookie's code, as the compiler's check ends),
 * RaiseFailFastException, and heap corruption found by the heap manager
 * (a block freed twice on a heap that ends the process on corruption).
 *
 *   fail_fast_probe MODE      MODE: fastfail, stack-cookie, raise-fail-fast,
 *                             heap-corruption, register
 *
 * Prints "vectored <code>" when a vectored handler sees it, "filter <code>"
 * when the unhandled-exception filter does (hex; the process then ends with
 * exit code 3), "returned" when the failure came back (a call that did not
 * end the process), and for "register" the HRESULT that
 * WerRegisterRuntimeExceptionModule returns, or "missing". Otherwise the
 * process ends without a word, with the exit code the platform gives it. */
#include <windows.h>

#include <stdio.h>

static void Say(const char *text, unsigned long value) {
  char line[64];
  DWORD written;
  int n = wsprintfA(line, "%s %08lX\n", text, value);
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)n, &written, NULL);
}

static LONG WINAPI Vectored(EXCEPTION_POINTERS *pointers) {
  DWORD code = pointers->ExceptionRecord->ExceptionCode;
  if (code == 0xC0000409UL || code == 0xC0000602UL || code == 0xC0000374UL) {
    Say("vectored", code);
    Say("parameter", pointers->ExceptionRecord->NumberParameters
                         ? (unsigned long)pointers->ExceptionRecord->ExceptionInformation[0]
                         : 0xFFFFFFFFUL);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

static LONG WINAPI Filter(EXCEPTION_POINTERS *pointers) {
  Say("filter", pointers->ExceptionRecord->ExceptionCode);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

static void FastFail(unsigned code) {
#if defined(__GNUC__)
  __asm__ __volatile__("int $0x29" : : "c"(code) : "memory");
#else
  __fastfail(code);
#endif
}

typedef HRESULT(WINAPI *RegisterModule)(PCWSTR, PVOID);

int wmain(int argc, wchar_t **argv) {
  const wchar_t *mode = argc > 1 ? argv[1] : L"";
  AddVectoredExceptionHandler(1, Vectored);
  SetUnhandledExceptionFilter(Filter);
  if (!lstrcmpW(mode, L"fastfail")) {
    FastFail(7); /* FAST_FAIL_FATAL_APP_EXIT */
  } else if (!lstrcmpW(mode, L"stack-cookie")) {
    FastFail(2); /* FAST_FAIL_STACK_COOKIE_CHECK_FAILURE */
  } else if (!lstrcmpW(mode, L"raise-fail-fast")) {
    RaiseFailFastException(NULL, NULL, 0);
  } else if (!lstrcmpW(mode, L"heap-corruption")) {
    HANDLE heap = HeapCreate(0, 0, 0);
    void *volatile block;
    HeapSetInformation(heap, HeapEnableTerminationOnCorruption, NULL, 0);
    HeapSetInformation(NULL, HeapEnableTerminationOnCorruption, NULL, 0);
    block = HeapAlloc(heap, 0, 64);
    HeapFree(heap, 0, block);
    Say("second free", (unsigned long)HeapFree(heap, 0, block));
    /* A block whose header was overwritten. */
    block = HeapAlloc(heap, 0, 64);
    memset((char *)block - 8, 0x5A, 8);
    Say("broken free", (unsigned long)HeapFree(heap, 0, block));
  } else if (!lstrcmpW(mode, L"register")) {
    RegisterModule reg =
        (RegisterModule)(void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WerRegisterRuntimeExceptionModule");
    if (!reg) {
      printf("missing\n");
      return 0;
    }
    Say("register", (unsigned long)reg(L"C:\\nowhere\\module.dll", (PVOID)0x1234));
    Say("again", (unsigned long)reg(L"C:\\nowhere\\module.dll", (PVOID)0x1234));
    return 0;
  } else {
    return 2;
  }
  printf("returned\n");
  return 0;
}

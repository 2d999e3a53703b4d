// The crash client benchmark's baseline: a program whose own exception
// filter writes a minidump of its own process, in the failed process itself.
//
//   self_dump.exe fail DUMP   an access violation; the filter writes DUMP
//                             (the ordinary dump's type) and ends the process
//                             with the exception code
//   self_dump.exe clean       sets the same filter and exits 0
#include <windows.h>
#include <dbghelp.h>

#include <cwchar>

namespace {

const wchar_t* g_dump = L"";

LONG WINAPI DumpSelf(EXCEPTION_POINTERS* pointers) {
  HANDLE file = ::CreateFileW(g_dump, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION exception = {::GetCurrentThreadId(), pointers, FALSE};
    ::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file,
                        static_cast<MINIDUMP_TYPE>(0x160), &exception, nullptr, nullptr);
    ::CloseHandle(file);
  }
  ::TerminateProcess(::GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  ::SetUnhandledExceptionFilter(DumpSelf);
  if (std::wcscmp(argv[1], L"clean") == 0) return 0;
  if (std::wcscmp(argv[1], L"fail") != 0 || argc < 3) return 2;
  g_dump = argv[2];
  volatile uintptr_t unmapped = 0x10;
  *reinterpret_cast<volatile int*>(unmapped) = 1;
  return 3;
}

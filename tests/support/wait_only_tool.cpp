// The watcher benchmark's baseline: a program that only waits, as the
// watcher does, on a process and an event through the system's thread pool,
// and does nothing else until that process ends.
//
//   wait_only.exe PID
#include <windows.h>

#include <cwchar>

namespace {

VOID CALLBACK Nothing(PVOID, BOOLEAN) {}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const DWORD pid = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!process || !event) return 3;
  HANDLE waits[2];
  ::RegisterWaitForSingleObject(&waits[0], process, Nothing, nullptr, INFINITE, WT_EXECUTEONLYONCE);
  ::RegisterWaitForSingleObject(&waits[1], event, Nothing, nullptr, INFINITE, WT_EXECUTEDEFAULT);
  ::WaitForSingleObject(process, INFINITE);
  return 0;
}

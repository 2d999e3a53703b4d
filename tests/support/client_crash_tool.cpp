// A program that compiles the crash client in and fails in one of the ways a
// browser can, in a function named after the failure, so a report's stack
// can be checked for it.
//
//   client_crash.exe KIND [--reporter=PATH] [--wait=MS] [--version=V]
//                    [--process-type=T] [--log-file=PATH] [--browser-info=TEXT]
//
// The switches go to the client's settings (reporter.exe beside this program
// unless --reporter names another; the client's wait in milliseconds). The
// thread about to fail prints "failing thread=<id>" first; the client then
// prints its two lines (the ids, and "reporter=<outcome>"). KIND:
//   access-violation         the main thread writes to an unmapped address
//   access-violation-thread  a second thread does
//   stack-overflow           a second thread recurses until its stack is spent
//   abort                    abort()
//   uncaught-exception       a C++ exception that nothing catches
//   divide-by-zero           an integer division by zero
//   illegal-instruction      an instruction the processor refuses
//   broken-heap              freed blocks of the C runtime's heap are
//                            written over, then a fault
//   broken-process-heap      the same with the process heap, which the
//                            system's CreateProcessW allocates from
//   two-threads              two threads fault at the same moment
//   short-settings           installs with the size of the struct's first
//                            form: the later fields (here a full dump and
//                            the output handle) count as unset; then the
//                            access violation of the main thread
//   clean                    installs, uninstalls and exits 0
//   install-cost N           installs and uninstalls N times and prints
//                            "install_us=<median>" and "uninstall_us=<median>"
//   install-rules            prints "KEY=RESULT" for installs that must fail
//                            or succeed, and whether the Running value is
//                            there after the install and after uninstalling
//                            ("running-value=present" or "absent")
//   fail-during-report-now   a second thread asks for a live report, and the
//                            main thread faults half a second later, while
//                            that report is under way
//   report-now               a second thread asks for a report of the live
//                            program; the program then prints "went on",
//                            whether its Running value is there
//                            ("running-value=present" or "absent"), uninstalls
//                            the client, prints the same again and exits 0
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <vector>

#include "tool_switches.h"
#include "zarn_crash_client.h"

namespace failing {

const wchar_t* g_kind = L"";
volatile LONG g_sink = 0;
HANDLE g_together = nullptr;

void SayFailingThread() {
  std::printf("failing thread=%lu\n", static_cast<unsigned long>(::GetCurrentThreadId()));
  std::fflush(stdout);
}

__attribute__((noinline)) void WriteToUnmappedAddress() {
  // Through a volatile, so the compiler cannot see the address.
  volatile uintptr_t unmapped = 0x10;
  *reinterpret_cast<volatile int*>(unmapped) = 1;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int RecurseWithoutEnd(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  // Not a tail call: the result is used after the call returns.
  return RecurseWithoutEnd(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

// Called through a pointer the compiler cannot see into, so the call is not
// known to end the program and the code after it stays: the return address
// then lies inside this function, as an unwinder needs on 64-bit.
void (*volatile g_abort)() = std::abort;

__attribute__((noinline)) void GiveUpWithAbort() {
  SayFailingThread();
  g_abort();
  g_sink = 3;
}

__attribute__((noinline)) void ThrowUncaught() {
  SayFailingThread();
  throw std::runtime_error("nobody catches this");
}

__attribute__((noinline)) int DivideByZero(volatile int divisor) {
  SayFailingThread();
  return 100 / divisor;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
__attribute__((noinline)) void ExecuteIllegalInstruction() {
  SayFailingThread();
  __builtin_trap();
}

__attribute__((noinline)) void FaultOnBrokenHeap(bool runtime_heap, bool process_heap) {
  // Freed blocks hold the heaps' own links; writing over them breaks the
  // heaps for whatever allocates next.
  const int count = 8;
  char* from_runtime[count];
  char* from_process[count];
  for (int i = 0; i < count; ++i) {
    from_runtime[i] = static_cast<char*>(std::malloc(24u << i));
    from_process[i] = static_cast<char*>(::HeapAlloc(::GetProcessHeap(), 0, 24u << i));
  }
  for (int i = 0; i < count; ++i) {
    std::free(from_runtime[i]);
    ::HeapFree(::GetProcessHeap(), 0, from_process[i]);
  }
  // Said before the heaps break: printing may allocate.
  SayFailingThread();
  for (int i = 0; i < count; ++i) {
    if (runtime_heap) std::memset(from_runtime[i], 0x5A, 24u << i);
    if (process_heap) std::memset(from_process[i], 0xA5, 24u << i);
  }
  WriteToUnmappedAddress();
  g_sink = 1;  // not a tail call: this frame stays in the stack
}
#pragma GCC diagnostic pop

__attribute__((noinline)) void FailTogether() {
  // Both threads wait for the same signal, so they fault within the same
  // instant, before either's report could have ended the process.
  SayFailingThread();
  ::WaitForSingleObject(g_together, INFINITE);
  WriteToUnmappedAddress();
}

__attribute__((noinline)) void ReportFromHangDetector() {
  ZarnCrashClientReportNow(0xE0000BADUL);
  g_sink = 2;  // not a tail call: this frame stays in the stack
}

DWORD WINAPI OnThread(void* what) {
  const wchar_t* kind = static_cast<const wchar_t*>(what);
  if (std::wcscmp(kind, L"stack-overflow") == 0) {
    SayFailingThread();
    g_sink = RecurseWithoutEnd(0);
  } else if (std::wcscmp(kind, L"two-threads") == 0) {
    FailTogether();
  } else if (std::wcscmp(kind, L"report-now") == 0) {
    ReportFromHangDetector();
  } else {
    SayFailingThread();
    WriteToUnmappedAddress();
  }
  return 0;
}

HANDLE Start(const wchar_t* kind) {
  return ::CreateThread(nullptr, 0, OnThread, const_cast<wchar_t*>(kind), 0, nullptr);
}

void SayRunningValue(const wchar_t* process_type) {
  wchar_t name[256];
  std::swprintf(name, 256, L"%ls-%lu", process_type, static_cast<unsigned long>(::GetCurrentProcessId()));
  // Present only as the client writes it: eight bytes of REG_QWORD, in the
  // 32-bit view where the reporter looks.
  HKEY key;
  LONG status = ::RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\ZarnBrowser\\Running", 0,
                                KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key);
  if (status == ERROR_SUCCESS) {
    DWORD type = 0, size = 0;
    status = ::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS && (type != REG_QWORD || size != 8)) status = ERROR_INVALID_DATA;
    ::RegCloseKey(key);
  }
  std::printf("running-value=%s\n", status == ERROR_SUCCESS ? "present" : "absent");
  std::fflush(stdout);
}

}  // namespace failing

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const wchar_t* kind = argv[1];
  const wchar_t* wait = ToolSwitch(argc, argv, L"wait");
  const wchar_t* process_type = ToolSwitch(argc, argv, L"process-type");

  ZarnCrashClientSettings settings = {};
  settings.size = sizeof(settings);
  settings.reporter_path = ToolSwitch(argc, argv, L"reporter");
  settings.version = ToolSwitch(argc, argv, L"version");
  settings.process_type = process_type;
  settings.log_file = ToolSwitch(argc, argv, L"log-file");
  settings.browser_info = ToolSwitch(argc, argv, L"browser-info");
  settings.wait_ms = wait ? static_cast<unsigned>(std::wcstoul(wait, nullptr, 10)) : 0;
  settings.failure_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (std::wcscmp(kind, L"install-rules") == 0) {
    ZarnCrashClientSettings shorter = settings;
    shorter.size = ZARN_CRASH_CLIENT_SETTINGS_SIZE_V1 - 1;
    std::printf("null=%d\n", ZarnCrashClientInstall(nullptr));
    std::printf("too-short=%d\n", ZarnCrashClientInstall(&shorter));
    std::printf("first=%d\n", ZarnCrashClientInstall(&settings));
    failing::SayRunningValue(process_type ? process_type : L"browser");
    std::printf("again=%d\n", ZarnCrashClientInstall(&settings));
    ZarnCrashClientUninstall();
    failing::SayRunningValue(process_type ? process_type : L"browser");
    ZarnCrashClientUninstall();
    std::printf("after-uninstall=%d\n", ZarnCrashClientInstall(&settings));
    ZarnCrashClientUninstall();
    return 0;
  }
  if (std::wcscmp(kind, L"install-cost") == 0) {
    const int rounds = argc > 2 ? std::max(1, _wtoi(argv[2])) : 100;
    std::vector<double> install(rounds), uninstall(rounds);
    LARGE_INTEGER frequency, a, b, c;
    ::QueryPerformanceFrequency(&frequency);
    for (int i = 0; i < rounds; ++i) {
      ::QueryPerformanceCounter(&a);
      if (!ZarnCrashClientInstall(&settings)) return 2;
      ::QueryPerformanceCounter(&b);
      ZarnCrashClientUninstall();
      ::QueryPerformanceCounter(&c);
      install[i] = 1e6 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(frequency.QuadPart);
      uninstall[i] = 1e6 * static_cast<double>(c.QuadPart - b.QuadPart) / static_cast<double>(frequency.QuadPart);
    }
    std::sort(install.begin(), install.end());
    std::sort(uninstall.begin(), uninstall.end());
    std::printf("install_us=%.1f\nuninstall_us=%.1f\n", install[rounds / 2], uninstall[rounds / 2]);
    return 0;
  }
  if (std::wcscmp(kind, L"short-settings") == 0) {
    settings.size = ZARN_CRASH_CLIENT_SETTINGS_SIZE_V1;
    settings.full_dump = 1;
  }
  if (!ZarnCrashClientInstall(&settings)) {
    std::printf("install failed\n");
    return 2;
  }

  if (std::wcscmp(kind, L"clean") == 0) {
    ZarnCrashClientUninstall();
    return 0;
  }
  if (std::wcscmp(kind, L"access-violation") == 0 || std::wcscmp(kind, L"short-settings") == 0) {
    failing::SayFailingThread();
    failing::WriteToUnmappedAddress();
  } else if (std::wcscmp(kind, L"abort") == 0) {
    failing::GiveUpWithAbort();
  } else if (std::wcscmp(kind, L"uncaught-exception") == 0) {
    failing::ThrowUncaught();
  } else if (std::wcscmp(kind, L"illegal-instruction") == 0) {
    failing::ExecuteIllegalInstruction();
  } else if (std::wcscmp(kind, L"divide-by-zero") == 0) {
    failing::g_sink = failing::DivideByZero(0);
  } else if (std::wcscmp(kind, L"broken-heap") == 0) {
    failing::FaultOnBrokenHeap(true, false);
  } else if (std::wcscmp(kind, L"broken-process-heap") == 0) {
    failing::FaultOnBrokenHeap(false, true);
  } else if (std::wcscmp(kind, L"two-threads") == 0) {
    failing::g_together = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[2] = {failing::Start(kind), failing::Start(kind)};
    ::Sleep(200);
    ::SetEvent(failing::g_together);
    ::WaitForMultipleObjects(2, threads, TRUE, INFINITE);
  } else if (std::wcscmp(kind, L"fail-during-report-now") == 0) {
    failing::Start(L"report-now");
    ::Sleep(500);
    failing::SayFailingThread();
    failing::WriteToUnmappedAddress();
  } else if (std::wcscmp(kind, L"report-now") == 0) {
    HANDLE thread = failing::Start(kind);
    ::WaitForSingleObject(thread, INFINITE);
    std::printf("went on\n");
    const wchar_t* type = process_type ? process_type : L"browser";
    failing::SayRunningValue(type);
    ZarnCrashClientUninstall();
    failing::SayRunningValue(type);
    return 0;
  } else {
    HANDLE thread = failing::Start(kind);
    ::WaitForSingleObject(thread, INFINITE);
  }
  return 3;
}

// A program that compiles the crash client in and meets a failure that no
// handler of its own sees, or a hang of its watched thread, in a function
// named after it, so a report's stack can be checked for it.
//
//   unseen_failure.exe KIND [--wait=MS] [--version=V] [--process-type=T]
//                           [--log-file=PATH] [--hang-ms=MS] [--no-client]
//
// The failures first print "about-to-fail tid=T code=C [parameter=P]" and
// then spin in the failing function until the system's error reporting (or
// the test's stand-in for it, wer_stand_in) has frozen the process; a
// process that is not frozen goes on to the failure itself. KIND:
//   fast-fail          __fastfail(FAST_FAIL_FATAL_APP_EXIT): 0xC0000409
//   stack-cookie       the stack-cookie check's fast fail: 0xC0000409
//   fail-fast          RaiseFailFastException: 0xC0000602
//   heap-corruption    a block freed twice on a heap that ends the process on
//                      corruption: 0xC0000374
//   raised-fast-fail   0xC0000409 raised as an exception (RaiseException), as
//                      a system that dispatches it would deliver it: the
//                      client's own handlers catch it, with no freeze
// (--no-client: the same without the client, a process it does not know.)
// With the client, each kind first waits (10 s at most) until the client's
// watcher serves the process.
// The hangs name the main thread as watched (ZarnCrashClientWatchThread with
// --hang-ms) and beat in a loop of 20 ms steps; each prints what it does:
//   hang-twice         beats for 1 s, stops beating for 3 hang_ms in
//                      failing::SpinWithoutBeat ("hang 1"), beats for 1 s
//                      ("beating"), hangs again ("hang 2"), beats for 1 s,
//                      then prints "went on", uninstalls and exits 0
//   steady             beats for 20 hang_ms, prints "went on" and exits 0
//   thread-ends        a second thread is watched, beats for 1 s and ends;
//                      the main thread waits 4 hang_ms, prints "went on"
//                      and exits 0
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "client_tool.h"

namespace failing {

volatile LONG g_released = 0;
volatile LONG g_sink = 0;
unsigned g_hang_ms = 500;

void Say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void AboutToFail(unsigned long code, long parameter) {
  char line[96];
  if (parameter >= 0) {
    std::snprintf(line, sizeof(line), "about-to-fail tid=%lu code=%lu parameter=%ld\n", ::GetCurrentThreadId(),
                  code, parameter);
  } else {
    std::snprintf(line, sizeof(line), "about-to-fail tid=%lu code=%lu\n", ::GetCurrentThreadId(), code);
  }
  Say(line);
}

// The instruction the compiler's __fastfail makes: the process ends at once
// on Windows, with no handler called.
[[noreturn]] void FastFailWith(unsigned code) {
  __asm__ __volatile__("int $0x29" : : "c"(code) : "memory");
  __builtin_unreachable();
}

__attribute__((noinline)) void FastFail() {
  AboutToFail(0xC0000409UL, 7);
  while (!g_released) {
  }
  FastFailWith(7);  // FAST_FAIL_FATAL_APP_EXIT
}

__attribute__((noinline)) void BreakStackCookie() {
  AboutToFail(0xC0000409UL, 2);
  while (!g_released) {
  }
  FastFailWith(2);  // FAST_FAIL_STACK_COOKIE_CHECK_FAILURE
}

__attribute__((noinline)) void FailFast() {
  AboutToFail(0xC0000602UL, -1);
  while (!g_released) {
  }
  ::RaiseFailFastException(nullptr, nullptr, 0);
}

__attribute__((noinline)) void CorruptHeap() {
  HANDLE heap = ::HeapCreate(0, 0, 0);
  ::HeapSetInformation(heap, HeapEnableTerminationOnCorruption, nullptr, 0);
  void* volatile block = ::HeapAlloc(heap, 0, 64);
  ::HeapFree(heap, 0, block);
  AboutToFail(0xC0000374UL, -1);
  while (!g_released) {
  }
  ::HeapFree(heap, 0, block);
}

__attribute__((noinline)) void RaiseStackBufferOverrun() {
  const ULONG_PTR parameter = 7;
  ::RaiseException(0xC0000409UL, EXCEPTION_NONCONTINUABLE, 1, &parameter);
  ++g_sink;  // no tail call: the function keeps its frame
}

volatile LONG g_hang_over = 0;

DWORD WINAPI EndTheHang(LPVOID ms) {
  ::Sleep(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(ms)));
  ::InterlockedExchange(&g_hang_over, 1);
  return 0;
}

// The hung thread's loop: busy, with no heartbeat, never leaving this
// function (another thread ends it), so a report finds it here.
__attribute__((noinline)) void SpinWithoutBeat(unsigned ms) {
  g_hang_over = 0;
  HANDLE timer = ::CreateThread(nullptr, 0, EndTheHang, reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(ms)), 0,
                                nullptr);
  if (!timer) return;
  while (!g_hang_over) ++g_sink;
  ::WaitForSingleObject(timer, INFINITE);
  ::CloseHandle(timer);
}

void BeatFor(unsigned ms) {
  const DWORD start = ::GetTickCount();
  while (::GetTickCount() - start < ms) {
    ZarnCrashClientHeartbeat();
    ::Sleep(20);
  }
}


DWORD WINAPI WatchedThenEnds(LPVOID) {
  ZarnCrashClientWatchThread(g_hang_ms);
  BeatFor(1000);
  return 0;
}

}  // namespace failing

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const wchar_t* kind = argv[1];
  const wchar_t* hang_ms = ToolSwitch(argc, argv, L"hang-ms");
  if (hang_ms) failing::g_hang_ms = static_cast<unsigned>(std::wcstoul(hang_ms, nullptr, 10));

  const ZarnCrashClientSettings settings = ClientSettingsFromSwitches(argc, argv);
  const bool client = !ToolFlag(argc, argv, L"no-client");
  if (client && !ZarnCrashClientInstall(&settings)) {
    failing::Say("install failed\n");
    return 2;
  }
  // The client starts its watcher on a thread of its own after install; a
  // process frozen and ended while that thread is inside CreateProcessW would
  // leave the new watcher suspended for good. The watcher serves this process
  // once the client hands its pipe to children.
  if (client) WaitForWatcher();

  if (std::wcscmp(kind, L"fast-fail") == 0) {
    failing::FastFail();
  } else if (std::wcscmp(kind, L"stack-cookie") == 0) {
    failing::BreakStackCookie();
  } else if (std::wcscmp(kind, L"fail-fast") == 0) {
    failing::FailFast();
  } else if (std::wcscmp(kind, L"heap-corruption") == 0) {
    failing::CorruptHeap();
  } else if (std::wcscmp(kind, L"raised-fast-fail") == 0) {
    failing::RaiseStackBufferOverrun();
  } else if (std::wcscmp(kind, L"hang-twice") == 0) {
    ZarnCrashClientWatchThread(failing::g_hang_ms);
    failing::BeatFor(1000);
    ZarnCrashClientSetAnnotation("channel", "beta");
    for (int hang = 1; hang <= 2; ++hang) {
      char line[32];
      // What the browser knew at each hang goes into that hang's report.
      char number[4];
      std::snprintf(number, sizeof(number), "%d", hang);
      ZarnCrashClientSetAnnotation("hang.number", number);
      std::snprintf(line, sizeof(line), "hang %d tid=%lu\n", hang, ::GetCurrentThreadId());
      failing::Say(line);
      failing::SpinWithoutBeat(3 * failing::g_hang_ms);
      failing::Say("beating\n");
      failing::BeatFor(1000);
    }
  } else if (std::wcscmp(kind, L"steady") == 0) {
    ZarnCrashClientWatchThread(failing::g_hang_ms);
    failing::BeatFor(20 * failing::g_hang_ms);
  } else if (std::wcscmp(kind, L"thread-ends") == 0) {
    HANDLE thread = ::CreateThread(nullptr, 0, failing::WatchedThenEnds, nullptr, 0, nullptr);
    if (!thread) return 2;
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    ::Sleep(4 * failing::g_hang_ms);
  } else {
    return 2;
  }
  failing::Say("went on\n");
  if (client) ZarnCrashClientUninstall();
  return 0;
}

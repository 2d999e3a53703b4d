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
//                            system's CreateProcessW allocates from, once
//                            the watcher is there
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
//                            that report is under way (with
//                            --fault-after-file=PATH: once PATH is there, as
//                            the live report's reporter makes it)
//   heap-locked              once the watcher is there, a second thread takes
//                            the process heap's lock (HeapLock) and never
//                            gives it back; then the main thread faults
//   dll-main-abort           once the watcher is there, loads
//                            dll_main_abort.dll (beside this program), whose
//                            DllMain calls abort() with the loader lock held
//   kill-watcher             ends the watcher this program's client started,
//                            prints "watcher=killed", then faults
//   browser N MODE           a browser with N children (this program, kind
//                            child), each with its own process type
//                            "<process-type>-<i>": MODE one-by-one starts
//                            each once the one before has ended, together
//                            lets all fault at once, last-fails lets the
//                            last one fault once all are installed and the
//                            others exit cleanly, handed starts them one by
//                            one with the watcher's pipe not in their
//                            environment but in --watcher-pipe. Prints
//                            "reporters=N"
//                            (reporter.exe processes running) once every
//                            child is installed and again after every
//                            child ended ("reporters-after=N"), then each
//                            child's "child=<i> code=<exit code>", uninstalls
//                            and exits 0; --child-program=PATH starts
//                            that program as the children in place of this
//   child                    installs (registering with the browser's
//                            watcher, named in the environment), tells the
//                            browser (--ready=NAME, a semaphore), waits for
//                            --go=NAME (an event) when given, prints
//                            "own-watchers=N" (reporter.exe processes it
//                            started), faults (with --clean: uninstalls and
//                            exits 0)
//   forged-registration      once the watcher is there, starts an idle
//                            process and a forger (kind forge) naming it;
//                            the forger's lines follow this program's
//   forge PID                not installed: registers with the watcher the
//                            environment names, first a block claiming to be
//                            process PID's ("forged=<reply>"), then its own
//                            ("own=<reply>"); 1 watched, 2 refused
//   idle                     sleeps 30 s
//   watch-cost SECONDS       once the watcher is there, starts wait_only.exe
//                            (beside this program) waiting on this process,
//                            and prints what each of the two spent over
//                            SECONDS of waiting: "watcher=ID baseline=ID" as
//                            the waiting starts, then "watcher_private=BYTES
//                            baseline_private=BYTES watcher_cpu_ms=MS
//                            baseline_cpu_ms=MS"
//   exit                     once installed, exits 0 without uninstalling
// With --after-watcher, every kind starts once the watcher is there.
//   reporters                not installed: prints "reporters=N", the
//                            reporter.exe processes beside this program
//   clean-after-watcher      installs, waits for the watcher, uninstalls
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

#include <psapi.h>
#include <tlhelp32.h>

#include "client_tool.h"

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


std::wstring OwnPath() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

std::wstring Folder(std::wstring path) {
  path.resize(path.find_last_of(L"\\/") + 1);
  return path;
}

bool BesideUs(DWORD id) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (!process) return false;
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  const bool beside = ::QueryFullProcessImageNameW(process, 0, path, &size) &&
                      _wcsicmp(Folder(path).c_str(), Folder(OwnPath()).c_str()) == 0;
  ::CloseHandle(process);
  return beside;
}

// The reporter.exe processes beside this program: all of them, or the
// children of `parent` only.
std::vector<DWORD> Reporters(DWORD parent = 0) {
  std::vector<DWORD> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, L"reporter.exe") == 0 && (!parent || entry.th32ParentProcessID == parent) &&
        BesideUs(entry.th32ProcessID)) {
      found.push_back(entry.th32ProcessID);
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

HANDLE StartProgram(const std::wstring& program, const std::wstring& arguments) {
  std::wstring line = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return nullptr;
  }
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

HANDLE StartSelf(const std::wstring& arguments) { return StartProgram(OwnPath(), arguments); }

DWORD WINAPI HoldProcessHeap(void* locked) {
  ::HeapLock(::GetProcessHeap());
  ::SetEvent(static_cast<HANDLE>(locked));
  ::Sleep(INFINITE);
  return 0;
}

// One registration down the watcher's pipe, with a block whose header names
// `claimed` as its owner; the watcher's reply status, or 0 with none.
unsigned Register(DWORD claimed) {
  wchar_t pipe_name[256];
  if (!::GetEnvironmentVariableW(kWatcherVariable, pipe_name, 256)) return 0;
  auto* block = static_cast<ZarnCrashBlock*>(
      ::VirtualAlloc(nullptr, sizeof(ZarnCrashBlock), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  block->header.magic = ZARN_CRASH_BLOCK_MAGIC;
  block->header.size = sizeof(ZarnCrashBlock);
  block->header.layout = ZARN_CRASH_BLOCK_LAYOUT;
  block->header.process_id = claimed;
  block->failure.request = reinterpret_cast<uintptr_t>(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  block->failure.fatal_answer = reinterpret_cast<uintptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  block->failure.live_answer = reinterpret_cast<uintptr_t>(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 20 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    pipe = ::CreateFileW(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // The watcher serves one client at a time.
    if (pipe == INVALID_HANDLE_VALUE && !::WaitNamedPipeW(pipe_name, 1000)) ::Sleep(50);
  }
  if (pipe == INVALID_HANDLE_VALUE) return 0;
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  ZarnCrashRegistration head = {};
  head.magic = ZARN_CRASH_REGISTER_MAGIC;
  head.process_id = claimed;
  head.block = reinterpret_cast<uintptr_t>(block);
  head.pointer_bits = sizeof(void*) * 8;
  head.switches_units = 0;
  ZarnCrashWatcherReply reply = {};
  DWORD done = 0;
  unsigned status = 0;
  if (::WriteFile(pipe, &head, sizeof(head), &done, nullptr) &&
      ::ReadFile(pipe, &reply, sizeof(reply), &done, nullptr) && done == sizeof(reply)) {
    status = reply.status;
  }
  ::CloseHandle(pipe);
  return status;
}

struct Cost {
  SIZE_T private_bytes = 0;
  double cpu_ms = 0;
};

Cost CostOf(HANDLE process) {
  Cost cost;
  PROCESS_MEMORY_COUNTERS_EX memory = {};
  memory.cb = sizeof(memory);
  if (::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory))) {
    // The commit charge: PrivateUsage, the same figure as PagefileUsage,
    // which is all Wine fills in (tests/wine-gaps.md).
    cost.private_bytes = memory.PrivateUsage ? memory.PrivateUsage : memory.PagefileUsage;
  }
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    const auto ticks = [](const FILETIME& t) {
      return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    cost.cpu_ms = static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;
  }
  return cost;
}

int MeasureWatchCost(int seconds) {
  if (!WaitForWatcher()) return 4;
  std::vector<DWORD> watchers = Reporters(::GetCurrentProcessId());
  if (watchers.size() != 1) return 5;
  const std::wstring baseline_exe = Folder(OwnPath()) + L"wait_only.exe";
  std::wstring line = L"\"" + baseline_exe + L"\" " + std::to_wstring(::GetCurrentProcessId());
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION baseline = {};
  if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &baseline)) {
    return 6;
  }
  const DWORD rights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
  HANDLE watcher = ::OpenProcess(rights, FALSE, watchers[0]);
  if (!watcher) return 7;
  // Both settled first: what is measured is the waiting alone.
  ::Sleep(2000);
  std::printf("watcher=%lu baseline=%lu\n", static_cast<unsigned long>(watchers[0]),
              static_cast<unsigned long>(baseline.dwProcessId));
  std::fflush(stdout);
  const Cost watcher_start = CostOf(watcher), baseline_start = CostOf(baseline.hProcess);
  ::Sleep(static_cast<DWORD>(seconds) * 1000);
  const Cost watcher_end = CostOf(watcher), baseline_end = CostOf(baseline.hProcess);
  std::printf("watcher_private=%lu baseline_private=%lu watcher_cpu_ms=%.1f baseline_cpu_ms=%.1f\n",
              static_cast<unsigned long>(watcher_end.private_bytes),
              static_cast<unsigned long>(baseline_end.private_bytes), watcher_end.cpu_ms - watcher_start.cpu_ms,
              baseline_end.cpu_ms - baseline_start.cpu_ms);
  ::TerminateProcess(baseline.hProcess, 0);
  return 0;
}

int RunBrowser(int count, bool together, bool last_fails, bool handed, const wchar_t* process_type, int argc,
               wchar_t** argv) {
  if (!WaitForWatcher()) return 4;
  const std::wstring tag = std::to_wstring(::GetCurrentProcessId());
  const std::wstring ready_name = L"client-crash-ready-" + tag, go_name = L"client-crash-go-" + tag;
  HANDLE ready = ::CreateSemaphoreW(nullptr, 0, count, ready_name.c_str());
  HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, go_name.c_str());
  const wchar_t* log = ToolSwitch(argc, argv, L"log-file");
  std::wstring handed_pipe;
  if (handed) {
    wchar_t pipe[256];
    if (!::GetEnvironmentVariableW(kWatcherVariable, pipe, 256)) return 4;
    handed_pipe = pipe;
    ::SetEnvironmentVariableW(kWatcherVariable, nullptr);
  }
  std::vector<HANDLE> children;
  std::vector<DWORD> codes;
  for (int i = 0; i < count; ++i) {
    std::wstring arguments = L"child --wait=60000 --ready=" + ready_name + L" --process-type=" +
                             std::wstring(process_type) + L"-" + std::to_wstring(i);
    if (log) arguments += L" \"--log-file=" + std::wstring(log) + L"\"";
    if (together) arguments += L" --go=" + go_name + L" --browser-pid=" + tag;
    if (last_fails && i + 1 < count) arguments += L" --clean";
    if (handed) arguments += L" --watcher-pipe=" + handed_pipe;
    const wchar_t* other = ToolSwitch(argc, argv, L"child-program");
    HANDLE child = nullptr;
    // A start that fails is said and tried again, twice: these runs are
    // about the watcher, not the system's process starts.
    for (int attempt = 0; attempt < 3 && !child; ++attempt) {
      child = other ? StartProgram(other, arguments) : StartSelf(arguments);
      if (!child) {
        std::printf("child=%d start-failed error=%lu\n", i, static_cast<unsigned long>(::GetLastError()));
        std::fflush(stdout);
        ::Sleep(500);
      }
    }
    if (!child) {
      // The children started so far end: they hold this program's output
      // open while they wait.
      for (HANDLE started : children) ::TerminateProcess(started, 1);
      return 5;
    }
    children.push_back(child);
    if (!together) {
      ::WaitForSingleObject(ready, INFINITE);
      if (i == 0) std::printf("reporters=%u\n", static_cast<unsigned>(Reporters().size()));
      ::WaitForSingleObject(child, INFINITE);
    }
  }
  if (together) {
    for (int i = 0; i < count; ++i) ::WaitForSingleObject(ready, INFINITE);
    std::printf("reporters=%u\n", static_cast<unsigned>(Reporters().size()));
    std::fflush(stdout);
    ::SetEvent(go);
    for (HANDLE child : children) ::WaitForSingleObject(child, INFINITE);
  }
  std::printf("reporters-after=%u\n", static_cast<unsigned>(Reporters().size()));
  for (int i = 0; i < count; ++i) {
    DWORD code = 0;
    ::GetExitCodeProcess(children[i], &code);
    std::printf("child=%d code=%ld\n", i, static_cast<long>(code));
  }
  std::fflush(stdout);
  ZarnCrashClientUninstall();
  return 0;
}

}  // namespace failing

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const wchar_t* kind = argv[1];
  const wchar_t* process_type = ToolSwitch(argc, argv, L"process-type");

  ZarnCrashClientSettings settings = ClientSettingsFromSwitches(argc, argv);
  settings.watcher_pipe = ToolSwitch(argc, argv, L"watcher-pipe");
  if (std::wcscmp(kind, L"forge") == 0) {
    const DWORD victim = argc > 2 ? static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) : 0;
    std::printf("forged=%u\n", failing::Register(victim));
    std::printf("own=%u\n", failing::Register(::GetCurrentProcessId()));
    return 0;
  }
  if (std::wcscmp(kind, L"reporters") == 0) {
    std::printf("reporters=%u\n", static_cast<unsigned>(failing::Reporters().size()));
    return 0;
  }
  if (std::wcscmp(kind, L"idle") == 0) {
    ::Sleep(30000);
    return 0;
  }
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

  if (ToolFlag(argc, argv, L"after-watcher") && !WaitForWatcher()) {
    return 4;
  }
  if (std::wcscmp(kind, L"clean") == 0) {
    ZarnCrashClientUninstall();
    return 0;
  }
  if (std::wcscmp(kind, L"exit") == 0) return 0;
  if (std::wcscmp(kind, L"watch-cost") == 0) {
    const int seconds = argc > 2 ? std::max(1, _wtoi(argv[2])) : 60;
    const int status = failing::MeasureWatchCost(seconds);
    ZarnCrashClientUninstall();
    return status;
  }
  if (std::wcscmp(kind, L"clean-after-watcher") == 0) {
    if (!WaitForWatcher()) return 4;
    ZarnCrashClientUninstall();
    return 0;
  }
  if (std::wcscmp(kind, L"browser") == 0) {
    const int count = argc > 2 ? std::max(1, _wtoi(argv[2])) : 1;
    const bool last_fails = argc > 3 && std::wcscmp(argv[3], L"last-fails") == 0;
    const bool together = last_fails || (argc > 3 && std::wcscmp(argv[3], L"together") == 0);
    const bool handed = argc > 3 && std::wcscmp(argv[3], L"handed") == 0;
    return failing::RunBrowser(count, together, last_fails, handed, process_type ? process_type : L"child", argc,
                               argv);
  }
  if (std::wcscmp(kind, L"child") == 0) {
    const wchar_t* ready = ToolSwitch(argc, argv, L"ready");
    const wchar_t* go = ToolSwitch(argc, argv, L"go");
    HANDLE semaphore = ready ? ::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, ready) : nullptr;
    HANDLE event = go ? ::OpenEventW(SYNCHRONIZE, FALSE, go) : nullptr;
    failing::SayFailingThread();
    if (semaphore) ::ReleaseSemaphore(semaphore, 1, nullptr);
    if (event) {
      // A browser that has gone sets no event: its children end too.
      const wchar_t* browser = ToolSwitch(argc, argv, L"browser-pid");
      HANDLE waits[2] = {event, browser ? ::OpenProcess(SYNCHRONIZE, FALSE, _wtoi(browser)) : nullptr};
      if (::WaitForMultipleObjects(waits[1] ? 2 : 1, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return 6;
    }
    // A child that could not register starts a watcher of its own once
    // install has returned: given a moment, it would be seen.
    size_t own = 0;
    for (int tries = 0; tries < 12 && own == 0; ++tries) {
      own = failing::Reporters(::GetCurrentProcessId()).size();
      if (own == 0) ::Sleep(25);
    }
    std::printf("own-watchers=%u\n", static_cast<unsigned>(own));
    std::fflush(stdout);
    if (ToolFlag(argc, argv, L"clean")) {
      ZarnCrashClientUninstall();
      return 0;
    }
    failing::WriteToUnmappedAddress();
    return 3;
  }
  if (std::wcscmp(kind, L"forged-registration") == 0) {
    if (!WaitForWatcher()) return 4;
    HANDLE victim = failing::StartSelf(L"idle");
    HANDLE forger = failing::StartSelf(L"forge " + std::to_wstring(::GetProcessId(victim)));
    ::WaitForSingleObject(forger, INFINITE);
    ::TerminateProcess(victim, 0);
    ZarnCrashClientUninstall();
    return 0;
  }
  if (std::wcscmp(kind, L"heap-locked") == 0) {
    if (!WaitForWatcher()) return 4;
    HANDLE locked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Said while the heap is free: printing may allocate.
    failing::SayFailingThread();
    ::CreateThread(nullptr, 0, failing::HoldProcessHeap, locked, 0, nullptr);
    ::WaitForSingleObject(locked, INFINITE);
    failing::WriteToUnmappedAddress();
    return 3;
  }
  if (std::wcscmp(kind, L"dll-main-abort") == 0) {
    if (!WaitForWatcher()) return 4;
    const std::wstring dll = failing::Folder(failing::OwnPath()) + L"dll_main_abort.dll";
    failing::SayFailingThread();
    ::LoadLibraryW(dll.c_str());
    std::printf("loaded\n");
    return 3;
  }
  if (std::wcscmp(kind, L"kill-watcher") == 0) {
    if (!WaitForWatcher()) return 4;
    std::vector<DWORD> watchers = failing::Reporters(::GetCurrentProcessId());
    for (DWORD id : watchers) {
      HANDLE watcher = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
      if (watcher) {
        ::TerminateProcess(watcher, 9);
        ::WaitForSingleObject(watcher, INFINITE);
        ::CloseHandle(watcher);
      }
    }
    std::printf("watcher=%s\n", watchers.size() == 1 ? "killed" : "not-found");
    std::fflush(stdout);
    failing::SayFailingThread();
    failing::WriteToUnmappedAddress();
    return 3;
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
    // The watcher is started on the client's thread just after install,
    // by a call that allocates from this heap: it goes first.
    if (!WaitForWatcher()) return 4;
    failing::FaultOnBrokenHeap(false, true);
  } else if (std::wcscmp(kind, L"two-threads") == 0) {
    failing::g_together = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[2] = {failing::Start(kind), failing::Start(kind)};
    ::Sleep(200);
    ::SetEvent(failing::g_together);
    ::WaitForMultipleObjects(2, threads, TRUE, INFINITE);
  } else if (std::wcscmp(kind, L"fail-during-report-now") == 0) {
    failing::Start(L"report-now");
    // Under way: the live report's reporter has made the file it names.
    const wchar_t* started = ToolSwitch(argc, argv, L"fault-after-file");
    if (started) {
      for (int i = 0; i < 400 && ::GetFileAttributesW(started) == INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(25);
    } else {
      ::Sleep(500);
    }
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

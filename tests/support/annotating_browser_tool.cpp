// A program that compiles the crash client in and tells it what it knows:
// annotations, attachments, and the ids of its reports.
//
//   annotating_browser.exe KIND [--set=KEY=VALUE]... [--attach=PATH]...
//                          [--wait=MS] [--version=V] [--log-file=PATH]
//
// Each --set goes to ZarnCrashClientSetAnnotation (as UTF-8; "--set=KEY"
// with no "=" removes KEY) and prints "set KEY=RESULT"; each --attach names
// an attachment. The client writes its lines to the standard output. KIND:
//   fail             the main thread faults
//   report-now       ZarnCrashClientReportNowWithId, then prints
//                    "returned=N id=ID" and exits 0
//   two-writers      two threads set 20 keys each ("a.N", "b.N") round after
//                    round, every value one round's number repeated to 240
//                    bytes; a third thread faults once both finished a round
//   hot-key          a thread rewrites "hot" in a tight loop, 256 bytes of one
//                    letter, the letter changing every time; the main thread
//                    faults once it has done so 1000 times
//   hot-key-report   the same, then ReportNowWithId instead of the fault,
//                    three times, printing "returned=N id=ID" for each
//   bounds           prints the result of each bound's edge cases, then
//                    faults ("bound NAME=RESULT")
// With --kill-watcher the watcher the client started is ended first (and
// "watcher=killed" printed), so the report is made the old way.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "client_tool.h"

namespace {

volatile LONG g_rounds_a = 0, g_rounds_b = 0, g_hot_writes = 0;

std::string Utf8(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
  return out;
}

__attribute__((noinline)) void WriteToUnmappedAddress() {
  volatile uintptr_t unmapped = 0x10;
  *reinterpret_cast<volatile int*>(unmapped) = 1;
}

void Fail() {
  std::printf("failing thread=%lu\n", static_cast<unsigned long>(::GetCurrentThreadId()));
  std::fflush(stdout);
  WriteToUnmappedAddress();
}

DWORD WINAPI FailingThread(void*) {
  Fail();
  return 0;
}

DWORD WINAPI Writer(void* which) {
  const char letter = *static_cast<const char*>(which);
  volatile LONG* rounds = letter == 'a' ? &g_rounds_a : &g_rounds_b;
  for (unsigned round = 1;; ++round) {
    char number[16];
    std::snprintf(number, sizeof(number), "%c%05u", letter, round % 100000u);
    std::string value;
    while (value.size() < 240) value += number;
    for (int k = 0; k < 20; ++k) {
      char key[16];
      std::snprintf(key, sizeof(key), "%c.%d", letter, k);
      ZarnCrashClientSetAnnotation(key, value.c_str());
    }
    ::InterlockedIncrement(rounds);
  }
}

DWORD WINAPI HotWriter(void*) {
  char values[26][257];
  for (int i = 0; i < 26; ++i) {
    std::memset(values[i], 'a' + i, 256);
    values[i][256] = '\0';
  }
  for (unsigned n = 0;; ++n) {
    ZarnCrashClientSetAnnotation("hot", values[n % 26]);
    ::InterlockedIncrement(&g_hot_writes);
  }
}

// Ends the reporter.exe processes this program started: its watcher, once
// its pipe is published.
void KillWatcher() {
  WaitForWatcher();
  int killed = 0;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, L"reporter.exe") != 0 || entry.th32ParentProcessID != ::GetCurrentProcessId()) {
      continue;
    }
    HANDLE watcher = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (watcher && ::TerminateProcess(watcher, 9)) {
      ::WaitForSingleObject(watcher, INFINITE);
      ++killed;
    }
    if (watcher) ::CloseHandle(watcher);
  }
  ::CloseHandle(snapshot);
  std::printf("watcher=%s\n", killed == 1 ? "killed" : "not-found");
  std::fflush(stdout);
}

void ReportNowWithId() {
  wchar_t id[ZARN_CRASH_CLIENT_REPORT_ID_COUNT];
  const int returned = ZarnCrashClientReportNowWithId(0xE0000BADUL, id, ZARN_CRASH_CLIENT_REPORT_ID_COUNT);
  std::printf("returned=%d id=%ls\n", returned, id);
  std::fflush(stdout);
}

void Bounds() {
  const std::string longest_key(ZARN_CRASH_CLIENT_ANNOTATION_KEY_MAX, 'k');
  const std::string too_long_key(ZARN_CRASH_CLIENT_ANNOTATION_KEY_MAX + 1, 'k');
  // 255 bytes of "x" then a two-byte character: it does not fit whole.
  std::string split = std::string(ZARN_CRASH_CLIENT_ANNOTATION_VALUE_MAX - 1, 'x') + "\xC3\xA9";
  const std::string exact(ZARN_CRASH_CLIENT_ANNOTATION_VALUE_MAX, 'v');
  std::printf("bound longest-key=%d\n", ZarnCrashClientSetAnnotation(longest_key.c_str(), "1"));
  std::printf("bound too-long-key=%d\n", ZarnCrashClientSetAnnotation(too_long_key.c_str(), "1"));
  std::printf("bound empty-key=%d\n", ZarnCrashClientSetAnnotation("", "1"));
  std::printf("bound null-key=%d\n", ZarnCrashClientSetAnnotation(nullptr, "1"));
  std::printf("bound bad-utf8-key=%d\n", ZarnCrashClientSetAnnotation("\xC3(", "1"));
  std::printf("bound reserved-key=%d\n", ZarnCrashClientSetAnnotation("reporter.cut.x", "1"));
  std::printf("bound exact-value=%d\n", ZarnCrashClientSetAnnotation("exact", exact.c_str()));
  std::printf("bound split-value=%d\n", ZarnCrashClientSetAnnotation("split", split.c_str()));
  std::printf("bound empty-value=%d\n", ZarnCrashClientSetAnnotation("empty", ""));
  std::printf("bound removed=%d\n", ZarnCrashClientSetAnnotation("gone", "here"));
  std::printf("bound remove=%d\n", ZarnCrashClientSetAnnotation("gone", nullptr));
  std::printf("bound remove-unknown=%d\n", ZarnCrashClientSetAnnotation("never", nullptr));
  // The table holds this many keys; those already set count.
  int filled = 0, refused = 0;
  for (int i = 0; i < static_cast<int>(ZARN_CRASH_CLIENT_ANNOTATION_KEYS) + 4; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "fill.%02d", i);
    if (ZarnCrashClientSetAnnotation(key, "f")) {
      ++filled;
    } else {
      ++refused;
    }
  }
  std::printf("bound filled=%d refused=%d\n", filled, refused);
  std::printf("bound existing-when-full=%d\n", ZarnCrashClientSetAnnotation("exact", "again"));
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring kind = argv[1];
  std::printf("before-install=%d\n", ZarnCrashClientSetAnnotation("early", "1"));

  std::vector<const wchar_t*> attachments;
  for (int i = 2; i < argc; ++i) {
    if (std::wcsncmp(argv[i], L"--attach=", 9) == 0) attachments.push_back(argv[i] + 9);
  }
  attachments.push_back(nullptr);
  ZarnCrashClientSettings settings = ClientSettingsFromSwitches(argc, argv);
  settings.attachments = attachments.data();
  if (!ZarnCrashClientInstall(&settings)) {
    std::printf("install failed\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    if (std::wcsncmp(argv[i], L"--set=", 6) != 0) continue;
    const wchar_t* text = argv[i] + 6;
    const wchar_t* equals = std::wcschr(text, L'=');
    const std::string key = Utf8(text, equals ? static_cast<size_t>(equals - text) : std::wcslen(text));
    const std::string value = equals ? Utf8(equals + 1, std::wcslen(equals + 1)) : std::string();
    const int result = ZarnCrashClientSetAnnotation(key.c_str(), equals ? value.c_str() : nullptr);
    std::printf("set %s=%d\n", key.c_str(), result);
  }
  std::fflush(stdout);
  for (int i = 2; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"--kill-watcher") == 0) KillWatcher();
  }

  if (kind == L"fail") {
    Fail();
  } else if (kind == L"report-now") {
    ReportNowWithId();
    ZarnCrashClientUninstall();
    return 0;
  } else if (kind == L"two-writers") {
    static const char a = 'a', b = 'b';
    ::CreateThread(nullptr, 0, Writer, const_cast<char*>(&a), 0, nullptr);
    ::CreateThread(nullptr, 0, Writer, const_cast<char*>(&b), 0, nullptr);
    while (g_rounds_a < 2 || g_rounds_b < 2) ::Sleep(1);
    HANDLE failing = ::CreateThread(nullptr, 0, FailingThread, nullptr, 0, nullptr);
    ::WaitForSingleObject(failing, INFINITE);
  } else if (kind == L"hot-key" || kind == L"hot-key-report") {
    ::CreateThread(nullptr, 0, HotWriter, nullptr, 0, nullptr);
    while (g_hot_writes < 1000) ::Sleep(1);
    if (kind == L"hot-key") Fail();
    for (int i = 0; i < 3; ++i) ReportNowWithId();
    std::printf("hot-writes-over=%d\n", g_hot_writes > 1000 ? 1 : 0);
    std::fflush(stdout);
    ::ExitProcess(0);
  } else if (kind == L"bounds") {
    Bounds();
    Fail();
  }
  return 3;
}

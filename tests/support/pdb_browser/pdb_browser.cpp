// The C++ form of the PDB browser, built by the symbols guide's C++
// recipes as the guide gives them: a std::thread waits for the network
// while another fails a few calls deep, and the unhandled-exception filter
// prints
//   pid=<n> tid=<n> exptr=<n> code=<n> address=<n>
// and waits (SECONDS, default 90) to be dumped from outside.
//
//   pdb_browser.exe crash [SECONDS]
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#define NOINLINE __attribute__((noinline))

namespace browser {

struct Tab {
  std::string title;
  const char* raw_title;
};

volatile std::size_t g_width;
std::atomic<bool> g_network_ready{false};
DWORD g_wait_ms = 90000;

NOINLINE std::size_t ParseTabTitle(const Tab& tab) {
  const volatile char* title = tab.raw_title;
  std::size_t width = static_cast<unsigned char>(title[0]);  // FAULT: tab-title
  return width + tab.title.size();
}

NOINLINE std::size_t RenderTab(const Tab& tab, int depth) {
  if (depth > 0) return RenderTab(tab, depth - 1) + 1;
  return ParseTabTitle(tab) + 1;
}

NOINLINE std::size_t OpenWindow() {
  Tab tabs[3] = {{"Start", "Start"}, {"", nullptr}, {"Mail", "Mail"}};
  std::size_t total = 0;
  for (const Tab& tab : tabs) total += RenderTab(tab, 2);
  return total;
}

NOINLINE void WaitForNetwork(HANDLE never) {
  g_network_ready = true;
  WaitForSingleObject(never, INFINITE);  // WAIT: network
}

LONG WINAPI ReportAndWait(EXCEPTION_POINTERS* info) {
  std::printf("pid=%lu tid=%lu exptr=%lu code=%lu address=%lu\n", GetCurrentProcessId(), GetCurrentThreadId(),
              static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(info)),
              static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
              static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(info->ExceptionRecord->ExceptionAddress)));
  std::fflush(stdout);
  Sleep(g_wait_ms);
  ExitProcess(3);
}

}  // namespace browser

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "crash") != 0) return 2;
  if (argc > 2) browser::g_wait_ms = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) * 1000;
  SetUnhandledExceptionFilter(browser::ReportAndWait);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread network(browser::WaitForNetwork, never);
  while (!browser::g_network_ready) Sleep(1);
  std::thread tabs([] { browser::g_width = browser::OpenWindow(); });
  tabs.join();
  network.join();
  return 2;
}

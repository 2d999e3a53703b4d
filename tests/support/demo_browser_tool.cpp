// A stand-in browser for the demo and the receiver's stack tests: built with
// debug information and not stripped, it compiles the crash client in and
// fails a few calls deep in functions whose names tell what went wrong, so a
// symbolicated stack can be checked frame by frame.
//
//   demo_browser.exe crash [KIND] [SECONDS] [--version=V] [--process-type=T]
//                    [--log-file=PATH] [--browser-info=TEXT] [--reporter=PATH]
//     Installs the crash client (reporter.exe beside this program unless
//     --reporter names another; the switches go to it as the client's
//     settings) and fails on a second thread. KIND "tab-title" (the
//     default): an access violation reading the title of a tab that has
//     none, in demo::MeasureTabTitle, called from demo::RenderTab three
//     times over, from demo::OpenWindow, from demo::BrowserThread. KIND
//     "bookmarks": an integer division by zero in demo::AverageBookmarkVisits,
//     from demo::LoadBookmarks, from demo::BrowserThread. The client prints
//       pid=<n> tid=<n> exptr=<n> code=<n> address=<n>
//     (decimal) on standard output when it catches the failure, starts the
//     reporter, waits for its event (SECONDS at most, default 90), prints
//       reporter=<outcome>
//     and ends the process with the exception code.
//
// The same source built with DEMO_BROWSER_OTHER_BUILD defined is another
// build of the same program: other code layout, other image size.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "client_tool.h"
#include "zarn_crash_client.h"

namespace demo {

struct Tab {
  const char* title;
  int pinned;
};

struct BookmarkFolder {
  int visits;
  int bookmarks;
};

volatile std::size_t g_bar_width = 0;
volatile int g_average_visits = 0;
DWORD g_wait_ms = 90000;
const char* g_kind = "tab-title";

#ifdef DEMO_BROWSER_OTHER_BUILD
// Only in the other build: moves the code below and grows the image.
volatile unsigned char g_other_build_table[3 * 4096] = {1};
int OtherBuildOnly(int n) {
  for (int i = 0; i < n; ++i) g_other_build_table[i % sizeof(g_other_build_table)] ^= 1;
  return g_other_build_table[0];
}
#endif

std::size_t MeasureTabTitle(const Tab& tab) {
  std::size_t width = 0;
  for (const char* c = tab.title; *c != '\0'; ++c) {  // FAULT: tab-title
    width += 7;
  }
  return width;
}

void RenderTab(const Tab& tab, int nested) {
  if (nested > 0) {
    RenderTab(tab, nested - 1);
    return;
  }
  g_bar_width = g_bar_width + MeasureTabTitle(tab);
}

void OpenWindow(int tab_count) {
  Tab tabs[4] = {{"Start", 1}, {"News", 0}, {nullptr, 0}, {"Mail", 0}};
  for (int i = 0; i < tab_count && i < 4; ++i) RenderTab(tabs[i], 2);
}

int AverageBookmarkVisits(const BookmarkFolder& folder) {
  return folder.visits / folder.bookmarks;  // FAULT: bookmarks
}

void LoadBookmarks() {
  BookmarkFolder empty_folder = {12, 0};
  g_average_visits = AverageBookmarkVisits(empty_folder);
}

DWORD WINAPI BrowserThread(void*) {
  if (std::strcmp(g_kind, "bookmarks") == 0) {
    LoadBookmarks();
  } else {
    OpenWindow(4);
  }
  return 0;
}

}  // namespace demo

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || std::wcscmp(argv[1], L"crash") != 0) return 2;
  if (argc > 2 && std::wcscmp(argv[2], L"bookmarks") == 0) demo::g_kind = "bookmarks";
  if (argc > 3 && std::wcsncmp(argv[3], L"--", 2) != 0) {
    demo::g_wait_ms = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)) * 1000;
  }
#ifdef DEMO_BROWSER_OTHER_BUILD
  demo::OtherBuildOnly(argc);
#endif
  ZarnCrashClientSettings settings = ClientSettingsFromSwitches(argc, argv);
  settings.wait_ms = demo::g_wait_ms;
  if (!ZarnCrashClientInstall(&settings)) return 2;
  HANDLE thread = ::CreateThread(nullptr, 0, demo::BrowserThread, nullptr, 0, nullptr);
  if (!thread) return 2;
  ::WaitForSingleObject(thread, INFINITE);
  return 2;
}

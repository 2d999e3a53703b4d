/* A stand-in browser built by clang and lld with its symbols in a PDB (or,
 * for the DWARF builds, in the program): stripped as a release ships, it
 * fails a few calls deep while a second thread waits, so the receiver's
 * stacks can be checked frame by frame on every thread.
 *
 *   pdb_browser.exe crash [SECONDS]
 *     Starts a network thread that waits in wait_for_network, then a tab
 *     thread that reads the title of a tab that has none in
 *     parse_tab_title, called from render_tab (three deep), open_window and
 *     tab_thread. The unhandled-exception filter prints one line
 *       pid=<n> tid=<n> exptr=<n> code=<n> address=<n>
 *     (decimal) and waits, as a browser waits for its reporter, until
 *     SECONDS pass (default 90).
 *
 * Built with PDB_BROWSER_OTHER_BUILD defined, it is another build of the
 * same program: the same file names, another image size and PDB GUID. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define NOINLINE __attribute__((noinline))

struct tab {
  const char *title;
  int pinned;
};

static volatile size_t g_title_width;
static volatile LONG g_network_ready;
static HANDLE g_network_event;
static DWORD g_wait_ms = 90000;

#ifdef PDB_BROWSER_OTHER_BUILD
/* Only in the other build: grows the image, so the two builds differ in
 * their PE keys even when linked in the same second. */
volatile unsigned char g_other_build_table[4 * 4096] = {7};
#endif

NOINLINE size_t parse_tab_title(const struct tab *t) {
  const volatile char *title = t->title;
  size_t width = (unsigned char)title[0];  /* FAULT: tab-title */
  for (const volatile char *c = title; *c != '\0'; ++c) width += (unsigned char)*c;
  return width;
}

NOINLINE size_t render_tab(const struct tab *t, int depth) {
  if (depth > 0) return render_tab(t, depth - 1) + (size_t)t->pinned;
  return parse_tab_title(t) + 1;
}

NOINLINE size_t open_window(int tab_count) {
  struct tab tabs[3] = {{"Start", 1}, {NULL, 0}, {"Mail", 0}};
  size_t total = 0;
  for (int i = 0; i < tab_count && i < 3; ++i) total += render_tab(&tabs[i], 2);
  return total;
}

NOINLINE DWORD wait_for_network(HANDLE event) {
  InterlockedExchange(&g_network_ready, 1);
  return WaitForSingleObject(event, INFINITE);  /* WAIT: network */
}

static DWORD WINAPI network_thread(void *unused) {
  (void)unused;
  return wait_for_network(g_network_event);
}

static DWORD WINAPI tab_thread(void *unused) {
  (void)unused;
  g_title_width = open_window(3);
  return 0;
}

static LONG WINAPI report_and_wait(EXCEPTION_POINTERS *info) {
  printf("pid=%lu tid=%lu exptr=%lu code=%lu address=%lu\n", (unsigned long)GetCurrentProcessId(),
         (unsigned long)GetCurrentThreadId(), (unsigned long)(ULONG_PTR)info,
         (unsigned long)info->ExceptionRecord->ExceptionCode,
         (unsigned long)(ULONG_PTR)info->ExceptionRecord->ExceptionAddress);
  fflush(stdout);
  Sleep(g_wait_ms);
  ExitProcess(3);
}

int main(int argc, char **argv) {
  if (argc < 2 || strcmp(argv[1], "crash") != 0) return 2;
  if (argc > 2) g_wait_ms = (DWORD)strtoul(argv[2], NULL, 10) * 1000;
#ifdef PDB_BROWSER_OTHER_BUILD
  g_other_build_table[argc] ^= 1;
#endif
  SetUnhandledExceptionFilter(report_and_wait);
  g_network_event = CreateEventW(NULL, TRUE, FALSE, NULL);
  HANDLE network = CreateThread(NULL, 0, network_thread, NULL, 0, NULL);
  if (!g_network_event || !network) return 2;
  while (!g_network_ready) Sleep(1);
  HANDLE tabs = CreateThread(NULL, 0, tab_thread, NULL, 0, NULL);
  if (!tabs) return 2;
  WaitForSingleObject(tabs, INFINITE);
  return 2;
}

/* Shows whether closing a request's WinInet handles from another thread
 * ends a call blocked in them, as Windows documents. The request goes to a
 * loopback server that never answers ("send": the call blocked is
 * HttpSendRequestW) or that sends a header block and then nothing ("read":
 * InternetReadFile, after the send came back). A second thread closes the
 * request, connection and root handles once the call has been under way for
 * a second, then waits up to WAIT-MS for it to come back, and prints
 * "released" or "still blocked" and ends the process either way. No time-out
 * is set, so only the close can end the call within the wait.
 *
 * "unread" sends the request to a server that answers with a large body,
 * reads nothing of it and closes the request on the same thread, printing
 * "closed MS", the time the close took: Windows drops the connection at
 * once, Wine 8.0 reads the whole rest of the body first.
 *
 *   inet_close_probe.exe PORT send|read|unread WAIT-MS */
#include <windows.h>
#include <wininet.h>
#include <stdio.h>
#include <stdlib.h>

static HINTERNET handles[3];  /* request, connection, root: the closing order */
static HANDLE returned;
static HANDLE under_way;
static DWORD wait_ms;

static DWORD WINAPI Closer(LPVOID unused) {
  (void)unused;
  WaitForSingleObject(under_way, INFINITE);
  Sleep(1000);
  for (int i = 0; i < 3; ++i) InternetCloseHandle(handles[i]);
  const DWORD closed = GetTickCount();
  if (WaitForSingleObject(returned, wait_ms) == WAIT_OBJECT_0) {
    printf("released %lu\n", (unsigned long)(GetTickCount() - closed));
  } else {
    printf("still blocked\n");
  }
  fflush(stdout);
  ExitProcess(0);
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const INTERNET_PORT port = (INTERNET_PORT)_wtoi(argv[1]);
  const int read_phase = wcscmp(argv[2], L"read") == 0;
  wait_ms = (DWORD)_wtoi(argv[3]);
  returned = CreateEventW(NULL, TRUE, FALSE, NULL);
  under_way = CreateEventW(NULL, TRUE, FALSE, NULL);
  handles[2] = InternetOpenW(L"probe", INTERNET_OPEN_TYPE_DIRECT, NULL, NULL, 0);
  handles[1] = InternetConnectW(handles[2], L"127.0.0.1", port, NULL, NULL,
                                INTERNET_SERVICE_HTTP, 0, 0);
  handles[0] = HttpOpenRequestW(handles[1], L"GET", L"/", NULL, NULL, NULL,
                                INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_RELOAD, 0);
  if (!handles[0] || !returned || !under_way) return 3;
  if (wcscmp(argv[2], L"unread") == 0) {
    if (!HttpSendRequestW(handles[0], NULL, 0, NULL, 0)) return 5;
    const DWORD started = GetTickCount();
    InternetCloseHandle(handles[0]);
    printf("closed %lu\n", (unsigned long)(GetTickCount() - started));
    return 0;
  }
  if (!CreateThread(NULL, 0, Closer, NULL, 0, NULL)) return 4;
  if (read_phase) {
    if (!HttpSendRequestW(handles[0], NULL, 0, NULL, 0)) return 5;
    char buffer[100];
    DWORD read = 0;
    SetEvent(under_way);
    InternetReadFile(handles[0], buffer, sizeof(buffer), &read);
  } else {
    SetEvent(under_way);
    HttpSendRequestW(handles[0], NULL, 0, NULL, 0);
  }
  SetEvent(returned);
  Sleep(INFINITE);
  return 0;
}

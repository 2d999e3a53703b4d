/* Opens one URL with the platform's URL opener, as the statistics pings do,
 * and prints what came back: "opened" or "failed <error>". Under Wine 8.0 a
 * URL whose scheme is empty or "ftp" without "//" (":x", "ftp:x") ends the
 * process with an access violation inside the opener itself.
 *
 *   url_open_probe.exe URL */
#include <windows.h>
#include <wininet.h>
#include <stdio.h>

static LONG WINAPI EndAtOnce(EXCEPTION_POINTERS* info) {
  (void)info;
  return EXCEPTION_EXECUTE_HANDLER;  /* the exception code becomes the exit status */
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  SetUnhandledExceptionFilter(EndAtOnce);
  HINTERNET root = InternetOpenW(L"http", INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0);
  if (!root) return 3;
  HINTERNET url = InternetOpenUrlW(root, argv[1], NULL, 0, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI, 0);
  if (url) {
    printf("opened\n");
    InternetCloseHandle(url);
  } else {
    printf("failed %lu\n", (unsigned long)GetLastError());
  }
  InternetCloseHandle(root);
  return 0;
}

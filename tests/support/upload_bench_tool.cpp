// The upload benchmark's Windows side. Two ways to post, timed and measured
// the same way inside one program image:
//   upload_bench report ARCHIVE    the program's report upload of a file
//                                  (settings from reporter.ini beside this exe)
//   upload_bench bare URL MIB      a bare WinInet POST of MIB MiB put into
//                                  fresh memory
// Prints one JSON line: {"ok": ..., "seconds": ..., "peak_working_set": ...}.
#include <windows.h>
#include <wininet.h>
#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "net/report_upload.h"

namespace {

double Now() {
  LARGE_INTEGER frequency, counter;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The baseline: what any program must spend to hand WinInet a body and get
// the status back.
bool BarePost(const std::wstring& url, char* body, size_t bytes) {
  wchar_t host[256] = {}, path[256] = {};
  URL_COMPONENTSW parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 256;
  bool ok = false;
  if (::InternetCrackUrlW(url.c_str(), 0, 0, &parts)) {
    HINTERNET root = ::InternetOpenW(L"bare", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET connection = ::InternetConnectW(root, host, parts.nPort, nullptr, nullptr,
                                              INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = ::HttpOpenRequestW(connection, L"POST", path, nullptr, nullptr, nullptr,
                                           INTERNET_FLAG_NO_COOKIES, 0);
    if (request &&
        ::HttpSendRequestW(request, L"Content-Type: application/octet-stream", static_cast<DWORD>(-1),
                           body, static_cast<DWORD>(bytes))) {
      wchar_t status[4] = {};
      DWORD size = sizeof(status);
      ok = ::HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE, status, &size, nullptr) &&
           std::wcscmp(status, L"200") == 0;
    }
    if (request) ::InternetCloseHandle(request);
    if (connection) ::InternetCloseHandle(connection);
    if (root) ::InternetCloseHandle(root);
  }
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring mode = argv[1];
  bool ok = false;
  double seconds = 0;
  if (mode == L"report") {
    const double start = Now();
    ok = reporter::UploadReportArchive(argv[2], reporter::ReadUploadSettings()).sent;
    seconds = Now() - start;
  } else if (mode == L"bare" && argc == 4) {
    const size_t bytes = static_cast<size_t>(std::wcstoul(argv[3], nullptr, 10)) << 20;
    // The least a program posting N MiB from memory does: put them into
    // fresh memory (one fill), hand them to WinInet and give the memory back.
    const double start = Now();
    char* body = static_cast<char*>(::VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE));
    if (!body) return 3;
    std::memset(body, 0x5a, bytes);
    ok = BarePost(argv[2], body, bytes);
    ::VirtualFree(body, 0, MEM_RELEASE);
    seconds = Now() - start;
  } else {
    return 2;
  }
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
  std::printf("{\"ok\": %s, \"seconds\": %.4f, \"peak_working_set\": %llu}\n", ok ? "true" : "false",
              seconds, static_cast<unsigned long long>(counters.PeakWorkingSetSize));
  return 0;
}

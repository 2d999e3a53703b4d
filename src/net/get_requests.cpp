#include "net/get_requests.h"

#include <stdexcept>

#include "net/http_request.h"

namespace reporter {
namespace {

constexpr wchar_t kSyncAgent[] = L"Tarvel/1.0 (Windows)";
constexpr wchar_t kFetchAgent[] = L"http";
constexpr DWORD kFetchBufferSize = 2000;

bool GetSplit(const UrlParts& parts, std::optional<uint32_t> timeout, std::wstring* response_body,
              int* status_code) {
  HttpRequest http;
  if (!OpenHttpRequest(kSyncAgent, L"GET", parts, 0, &http)) return false;
  HINTERNET request = http.request.get();
  if (timeout) ApplyTimeouts(request, *timeout);
  if (!::HttpSendRequestW(request, nullptr, 0, nullptr, 0)) return false;
  return ReadResponse(request, response_body != nullptr, response_body, status_code);
}

}  // namespace

namespace SyncRequest {

bool Get(const std::wstring& url, std::optional<uint32_t> timeout, std::wstring* response_body,
         int* status_code) {
  if (status_code) *status_code = 0;
  try {
    UrlParts parts;
    if (!SplitUrl(url, &parts)) return false;
    return GetSplit(parts, timeout, response_body, status_code);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace SyncRequest

namespace UrlFetch {

bool Fetch(const std::wstring& url) {
  char buffer[kFetchBufferSize] = {};
  HttpRequest http;
  // A fresh copy from the origin, never the cache, and never a dialog.
  if (!OpenUrl(kFetchAgent, url, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI, &http)) return false;
  DWORD read = 0;
  return ::InternetReadFile(http.request.get(), buffer, kFetchBufferSize, &read) != FALSE;
}

}  // namespace UrlFetch

}  // namespace reporter

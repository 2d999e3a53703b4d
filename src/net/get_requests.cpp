#include "net/get_requests.h"

#include <stdexcept>

#include "net/multipart_upload.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

constexpr wchar_t kSyncAgent[] = L"Tarvel/1.0 (Windows)";
constexpr wchar_t kFetchAgent[] = L"http";
constexpr DWORD kFetchBufferSize = 2000;

bool GetSplit(const UrlParts& parts, std::optional<uint32_t> timeout, std::wstring* response_body,
              int* status_code) {
  UniqueInternetHandle root(
      ::InternetOpenW(kSyncAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!root) return false;
  UniqueInternetHandle connection(::InternetConnectW(root.get(), parts.host.c_str(), parts.port,
                                                     nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection) return false;
  DWORD flags = INTERNET_FLAG_NO_COOKIES;
  if (parts.secure) flags |= INTERNET_FLAG_SECURE;
  UniqueInternetHandle request(::HttpOpenRequestW(connection.get(), L"GET", parts.path.c_str(),
                                                  nullptr, nullptr, nullptr, flags, 0));
  if (!request) return false;
  if (timeout) ApplyTimeouts(request.get(), *timeout);
  if (!::HttpSendRequestW(request.get(), nullptr, 0, nullptr, 0)) return false;
  int code = 0;
  if (!ReadStatusCode(request.get(), &code)) return false;
  if (status_code) *status_code = code;
  if (code != 200) return false;
  return response_body ? CollectResponseBody(request.get(), response_body) : true;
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
  UniqueInternetHandle root(
      ::InternetOpenW(kFetchAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!root) return false;
  // A fresh copy from the origin, never the cache, and never a dialog.
  UniqueInternetHandle page(::InternetOpenUrlW(root.get(), url.c_str(), nullptr, 0,
                                               INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI, 0));
  if (!page) return false;
  DWORD read = 0;
  return ::InternetReadFile(page.get(), buffer, kFetchBufferSize, &read) != FALSE;
}

}  // namespace UrlFetch

}  // namespace reporter

#include "net/get_requests.h"

#include <stdexcept>
#include <utility>

#include "net/http_request.h"
#include "net/request_deadline.h"

namespace reporter {
namespace {

// Each kind of request keeps the agent its servers already tell it by (the
// one-shot GET its own name, the statistics pings the bare "http" they have
// always sent): an agent is part of what the far side expects, so changing
// one would change the protocol, not a detail of this program.
constexpr wchar_t kSyncAgent[] = L"Tarvel/1.0 (Windows)";
constexpr wchar_t kFetchAgent[] = L"http";
constexpr DWORD kFetchBufferSize = 2000;

bool GetSplit(RequestWatch& watch, const UrlParts& parts, std::optional<uint32_t> timeout,
              std::wstring* response_body, int* status_code) {
  OwnedRequestHandles http;
  if (!OpenHttpRequest(kSyncAgent, L"GET", parts, 0, &http)) return false;
  if (!watch.Hold(std::move(http))) return false;
  if (!ApplyTimeouts(watch, timeout)) return false;
  if (!watch.Run([](const BorrowedRequestHandles& handles) {
        return ::HttpSendRequestW(handles.request, nullptr, 0, nullptr, 0) != FALSE;
      })) {
    return false;
  }
  return ReadResponse(watch, response_body != nullptr, response_body, status_code);
}

bool FetchWatched(RequestWatch& watch, const std::wstring& url) {
  // A fresh copy from the origin, never the cache, and never a dialog.
  if (!OpenUrl(watch, kFetchAgent, url, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI)) return false;
  char buffer[kFetchBufferSize] = {};
  DWORD read = 0;
  return watch.Run([&](const BorrowedRequestHandles& handles) {
    return ::InternetReadFile(handles.request, buffer, kFetchBufferSize, &read) != FALSE;
  });
}

}  // namespace

namespace SyncRequest {

bool Get(const std::wstring& url, std::optional<uint32_t> timeout, uint32_t deadline_ms,
         std::wstring* response_body, int* status_code) noexcept {
  if (status_code) *status_code = 0;
  try {
    UrlParts parts;
    if (!SplitUrl(url, &parts)) return false;
    const bool want_body = response_body != nullptr;
    return RunRequest(
        deadline_ms,
        [parts, timeout, want_body](RequestWatch& watch, RequestOutcome& outcome) {
          outcome.result = GetSplit(watch, parts, timeout, want_body ? &outcome.body : nullptr,
                                    &outcome.status);
        },
        response_body, status_code);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace SyncRequest

namespace UrlFetch {

bool Fetch(const std::wstring& url, uint32_t deadline_ms) noexcept {
  try {
    return RunRequest(
        deadline_ms,
        [url](RequestWatch& watch, RequestOutcome& outcome) {
          outcome.result = FetchWatched(watch, url);
        },
        nullptr, nullptr);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace UrlFetch

}  // namespace reporter

// One HTTP request over WinInet, as the upload and the GET requests make it:
// the URL split into the parts a connection needs, the three handles opened
// and owned together, the time-outs, and the status and body readers.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/unique_handle.h"

namespace reporter {

class RequestWatch;

struct UrlParts {
  std::wstring scheme;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
  bool secure = false;
};

// Scheme must be exactly "http" or "https"; every part must fit its buffer.
// `parts` is untouched on failure.
bool SplitUrl(const std::wstring& url, UrlParts* parts);

// The handles of one request, owned: closed request first, then the
// connection, then the root handle, both by Close and by destruction (which
// takes the members in reverse order); a member-wise assignment would close
// the root first, so there is none. A call borrows their values as
// BorrowedRequestHandles (net/request_deadline.h).
struct OwnedRequestHandles {
  OwnedRequestHandles() = default;
  OwnedRequestHandles(OwnedRequestHandles&&) = default;
  OwnedRequestHandles& operator=(OwnedRequestHandles&&) = delete;

  void Close() noexcept {
    request.reset();
    connection.reset();
    root.reset();
  }

  UniqueInternetHandle root;
  UniqueInternetHandle connection;
  UniqueInternetHandle request;
};

static_assert(!std::is_copy_constructible_v<OwnedRequestHandles>);
static_assert(!std::is_copy_assignable_v<OwnedRequestHandles>);
static_assert(std::is_nothrow_move_constructible_v<OwnedRequestHandles>);
static_assert(!std::is_move_assignable_v<OwnedRequestHandles>);

// Opens the root handle with `agent` (the system's proxy settings), the
// connection to the URL's host and port, and the `verb` request of its path.
// Cookies are never sent or kept; an "https" URL gets the secure flag;
// `extra_flags` are added to those. False, with whatever was opened closed
// again, when any of the three cannot be opened.
bool OpenHttpRequest(const wchar_t* agent, const wchar_t* verb, const UrlParts& parts,
                     DWORD extra_flags, OwnedRequestHandles* out);

// Opens the root handle with `agent` and the URL through the platform's URL
// opener, whose handle takes the request's place (it has no connection
// handle of its own); both go to `watch`. The URL is neither split nor
// checked here.
bool OpenUrl(RequestWatch& watch, const wchar_t* agent, const std::wstring& url, DWORD flags);

// Sets the send and receive timeouts; each refusal prints its warning on
// standard error and the request goes on.
void ApplyTimeouts(HINTERNET request, uint32_t timeout);
// ApplyTimeouts on the watched request when a timeout is given; false only
// once the deadline has passed.
bool ApplyTimeouts(RequestWatch& watch, std::optional<uint32_t> timeout);

bool ReadStatusCode(HINTERNET request, int* status);

// Reads the body of the watched request to its end; fails on a read error,
// a total that differs from the Content-Length, or the deadline.
// response_body is set only on success. May throw std::bad_alloc, which the
// request's caller catches at its boundary.
bool CollectResponseBody(RequestWatch& watch, std::wstring* response_body);

// After the watched request was sent: reads the status into `status_code`
// (when given) and, for status 200 with `read_body`, the whole body. True
// only for status 200 with the body, when asked for, read whole.
bool ReadResponse(RequestWatch& watch, bool read_body, std::wstring* response_body,
                  int* status_code);

// The watched answer's Retry-After header as sent, or none when it has
// none. A value too long for any sound one reads as "?", which no reader
// takes for a time. May throw std::bad_alloc.
std::optional<std::wstring> ReadRetryAfter(RequestWatch& watch);

}  // namespace reporter

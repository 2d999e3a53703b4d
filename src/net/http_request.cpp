#include "net/http_request.h"

#include <memory>
#include <new>
#include <utility>

#include "net/request_deadline.h"
#include "platform/standard_error.h"
#include "platform/text.h"

namespace reporter {
namespace {

// Content-Length pre-sizes the body only up to here; anything larger (or
// absurd) grows the buffer as the bytes actually arrive.
constexpr int32_t kPresizeCap = 8 << 20;

// Header values are ASCII digits; anything else ends the number.
int32_t HeaderNumber(const wchar_t* text) {
  int32_t value = 0;
  ParseDecimalInt(std::wstring_view(text), value);
  return value;
}

// A handle from `open`, never one whose value an expired worker may still
// pass: such a handle is set aside and another opened. Each value set aside
// stays taken, so this opens at most once more than there are such values.
template <typename Open>
UniqueInternetHandle OpenUnpassed(Open&& open) {
  UniqueInternetHandle handle;
  do {
    handle.reset(open());
  } while (SetAsideIfStillPassed(handle));
  return handle;
}

bool OpenRoot(const wchar_t* agent, OwnedRequestHandles* out) {
  out->root = OpenUnpassed([agent] {
    return ::InternetOpenW(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  });
  return out->root.valid();
}

}  // namespace

bool SplitUrl(const std::wstring& url, UrlParts* parts) {
  wchar_t scheme[16] = {};
  wchar_t host[256] = {};
  wchar_t path[256] = {};
  URL_COMPONENTSW components = {};
  components.dwStructSize = sizeof(components);
  components.lpszScheme = scheme;
  components.dwSchemeLength = 16;
  components.lpszHostName = host;
  components.dwHostNameLength = 256;
  components.lpszUrlPath = path;
  components.dwUrlPathLength = 256;
  if (!::InternetCrackUrlW(url.c_str(), 0, 0, &components)) return false;
  const std::wstring scheme_text(scheme, components.dwSchemeLength);
  bool secure;
  if (scheme_text == L"https") {
    secure = true;
  } else if (scheme_text == L"http") {
    secure = false;
  } else {
    return false;
  }
  parts->scheme = scheme_text;
  parts->host.assign(host, components.dwHostNameLength);
  parts->port = components.nPort;
  parts->path.assign(path, components.dwUrlPathLength);
  parts->secure = secure;
  return true;
}

bool OpenHttpRequest(const wchar_t* agent, const wchar_t* verb, const UrlParts& parts,
                     DWORD extra_flags, OwnedRequestHandles* out) {
  out->Close();
  if (!OpenRoot(agent, out)) return false;
  out->connection = OpenUnpassed([&] {
    return ::InternetConnectW(out->root.get(), parts.host.c_str(), parts.port, nullptr, nullptr,
                              INTERNET_SERVICE_HTTP, 0, 0);
  });
  if (!out->connection) {
    out->Close();
    return false;
  }
  DWORD flags = INTERNET_FLAG_NO_COOKIES | extra_flags;
  if (parts.secure) flags |= INTERNET_FLAG_SECURE;
  out->request = OpenUnpassed([&] {
    return ::HttpOpenRequestW(out->connection.get(), verb, parts.path.c_str(), nullptr, nullptr,
                              nullptr, flags, 0);
  });
  if (!out->request) {
    out->Close();
    return false;
  }
  return true;
}

bool OpenUrl(RequestWatch& watch, const wchar_t* agent, const std::wstring& url, DWORD flags) {
  OwnedRequestHandles root;
  // The time-outs set on the root reach the request the opener makes from it.
  if (!OpenRoot(agent, &root) || !watch.Hold(std::move(root))) return false;
  OwnedRequestHandles opened;
  if (!watch.Run([&](const BorrowedRequestHandles& handles) {
        opened.request.reset(
            ::InternetOpenUrlW(handles.root, url.c_str(), nullptr, 0, flags, 0));
        // Opening again would ask for the URL again: a value still passed
        // is set aside and the fetch fails.
        return !SetAsideIfStillPassed(opened.request) && opened.request.valid();
      })) {
    // Past the deadline the root may have been closed under the call, and
    // with it what the call opened: that value may already be another's, so
    // it is given up unclosed.
    opened.request.release();
    return false;
  }
  return watch.Hold(std::move(opened));
}

void ApplyTimeouts(HINTERNET request, uint32_t timeout) {
  DWORD value = timeout;
  // The texts say "unset" although the call sets the time-out: they are the
  // program's two fixed warnings, which the browser's side and its logs
  // match as they stand. (The deadline's own settings, request_deadline.cpp,
  // stay silent: those bounds are the program's, not the caller's.)
  if (!::InternetSetOptionW(request, INTERNET_OPTION_SEND_TIMEOUT, &value, sizeof(value))) {
    WriteStandardError(L"Could not unset send timeout, continuing...\n");
  }
  if (!::InternetSetOptionW(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, sizeof(value))) {
    WriteStandardError(L"Could not unset receive timeout, continuing...\n");
  }
}

bool ApplyTimeouts(RequestWatch& watch, std::optional<uint32_t> timeout) {
  if (!timeout) return true;
  return watch.Run([&](const BorrowedRequestHandles& handles) {
    ApplyTimeouts(handles.request, *timeout);
    return true;
  });
}

bool ReadStatusCode(HINTERNET request, int* status) {
  wchar_t text[4] = {};
  DWORD size = sizeof(text);
  if (!::HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE, text, &size, nullptr)) return false;
  // A status text of four digits or more is no status. Windows fails the
  // query for want of room; Wine fills the buffer without its terminator
  // and succeeds, so the size is looked at too: cutting would read 2000 as
  // 200.
  if (size >= sizeof(text)) return false;
  text[3] = L'\0';
  *status = HeaderNumber(text);
  return true;
}

bool CollectResponseBody(RequestWatch& watch, std::wstring* response_body) {
  wchar_t length_text[32] = {};
  DWORD size = sizeof(length_text);
  bool claimed = false;
  if (!watch.Run([&](const BorrowedRequestHandles& handles) {
        claimed = ::HttpQueryInfoW(handles.request, HTTP_QUERY_CONTENT_LENGTH, length_text, &size,
                                   nullptr) != FALSE;
        return true;
      })) {
    return false;
  }
  length_text[31] = L'\0';
  const int32_t claimed_length = claimed ? HeaderNumber(length_text) : 0;

  std::string body;
  if (claimed_length > 0) body.reserve(claimed_length < kPresizeCap ? claimed_length : kPresizeCap);
  uint64_t total = 0;
  // Every piece is a call of its own under the deadline, so a server that
  // trickles its answer cannot hold the request past it.
  for (;;) {
    DWORD available = 0;
    if (!watch.Run([&](const BorrowedRequestHandles& handles) {
          return ::InternetQueryDataAvailable(handles.request, &available, 0, 0) != FALSE;
        })) {
      return false;
    }
    if (available == 0) break;
    std::unique_ptr<char[]> piece(new (std::nothrow) char[available]);
    if (!piece) return false;
    DWORD read = 0;
    if (!watch.Run([&](const BorrowedRequestHandles& handles) {
          return ::InternetReadFile(handles.request, piece.get(), available, &read) != FALSE;
        })) {
      return false;
    }
    if (read == 0) break;
    body.append(piece.get(), read);
    total += read;
  }
  if (claimed && (claimed_length < 0 || total != static_cast<uint64_t>(claimed_length))) {
    return false;
  }
  if (response_body) *response_body = Utf8ToUtf16(body);
  return true;
}

bool ReadResponse(RequestWatch& watch, bool read_body, std::wstring* response_body,
                  int* status_code) {
  int code = 0;
  if (!watch.Run([&](const BorrowedRequestHandles& handles) {
        return ReadStatusCode(handles.request, &code);
      })) {
    return false;
  }
  if (status_code) *status_code = code;
  if (code != 200) return false;
  return read_body ? CollectResponseBody(watch, response_body) : true;
}

std::optional<std::wstring> ReadRetryAfter(RequestWatch& watch) {
  // A delta or an HTTP date is 29 characters at most.
  wchar_t text[64] = {};
  DWORD size = sizeof(text);
  DWORD error = ERROR_SUCCESS;
  if (!watch.Run([&](const BorrowedRequestHandles& handles) {
        if (::HttpQueryInfoW(handles.request, HTTP_QUERY_RETRY_AFTER, text, &size, nullptr)) {
          return true;
        }
        error = ::GetLastError();
        return false;
      })) {
    if (error == ERROR_INSUFFICIENT_BUFFER) return std::wstring(L"?");
    return std::nullopt;
  }
  const size_t length = size / sizeof(wchar_t);
  return std::wstring(text, length < 64 ? length : 63);
}

}  // namespace reporter

// The POST itself over WinInet, and the pieces the GET requests share.
#include "net/multipart_upload.h"

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

#include "net/standard_error.h"
#include "platform/text.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

constexpr wchar_t kUploadAgent[] = L"DoviZidurive/1.0 (Windows)";

// Content-Length pre-sizes the body only up to here; anything larger (or
// absurd) grows the buffer as the bytes actually arrive.
constexpr int32_t kPresizeCap = 8 << 20;

// Header values are ASCII digits; anything else ends the number.
int32_t ParseHeaderNumber(const wchar_t* text) {
  std::string narrow;
  for (const wchar_t* p = text; *p; ++p) narrow.push_back(*p < 128 ? static_cast<char>(*p) : '?');
  int32_t value = 0;
  ParseDecimalInt(narrow, value);
  return value;
}

bool PostOpened(const UrlParts& parts, const WideStringMap& fields, const WideStringMap& headers,
                const std::wstring& file_path, const std::wstring& file_part_name,
                std::optional<uint32_t> timeout, std::wstring* response_body, int* response_code) {
  UniqueInternetHandle root(
      ::InternetOpenW(kUploadAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!root) return false;
  UniqueInternetHandle connection(::InternetConnectW(root.get(), parts.host.c_str(), parts.port,
                                                     nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection) return false;
  // No automatic redirect: the Authorization header goes to the endpoint and
  // nowhere else, so a 3xx answer ends the upload with its status.
  DWORD flags = INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_AUTO_REDIRECT;
  if (parts.secure) flags |= INTERNET_FLAG_SECURE;
  UniqueInternetHandle request(::HttpOpenRequestW(connection.get(), L"POST", parts.path.c_str(),
                                                  nullptr, nullptr, nullptr, flags, 0));
  if (!request) return false;

  const std::wstring boundary = MakeBoundary();
  const std::wstring header_block = ComposeHeaderBlock(headers, boundary);
  ::HttpAddRequestHeadersW(request.get(), header_block.c_str(), static_cast<DWORD>(-1),
                           HTTP_ADDREQ_FLAG_ADD);

  std::string body;
  if (!ComposeBody(fields, file_path, file_part_name, boundary, &body)) return false;
  if (timeout) ApplyTimeouts(request.get(), *timeout);
  if (!::HttpSendRequestW(request.get(), nullptr, 0, &body[0], static_cast<DWORD>(body.size()))) {
    return false;
  }
  // The body has been sent; give its memory back before the answer is read.
  std::string().swap(body);

  int code = 0;
  if (!ReadStatusCode(request.get(), &code)) return false;
  if (response_code) *response_code = code;
  if (code != 200) return false;
  return CollectResponseBody(request.get(), response_body);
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

void ApplyTimeouts(HINTERNET request, uint32_t timeout) {
  DWORD value = timeout;
  if (!::InternetSetOptionW(request, INTERNET_OPTION_SEND_TIMEOUT, &value, sizeof(value))) {
    WriteStandardError(L"Could not unset send timeout, continuing...\n");
  }
  if (!::InternetSetOptionW(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, sizeof(value))) {
    WriteStandardError(L"Could not unset receive timeout, continuing...\n");
  }
}

bool ReadStatusCode(HINTERNET request, int* status) {
  wchar_t text[4] = {};
  DWORD size = sizeof(text);
  if (!::HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE, text, &size, nullptr)) return false;
  // A status text that fills the buffer left no room for its terminator: it
  // has four digits or more and is no status; cutting it would read 2000 as 200.
  if (size >= sizeof(text)) return false;
  text[3] = L'\0';
  try {
    *status = ParseHeaderNumber(text);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CollectResponseBody(HINTERNET request, std::wstring* response_body) {
  try {
    wchar_t length_text[32] = {};
    DWORD size = sizeof(length_text);
    const bool claimed =
        ::HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, length_text, &size, nullptr) != FALSE;
    length_text[31] = L'\0';
    const int32_t claimed_length = claimed ? ParseHeaderNumber(length_text) : 0;

    std::string body;
    if (claimed_length > 0) body.reserve(claimed_length < kPresizeCap ? claimed_length : kPresizeCap);
    uint64_t total = 0;
    for (;;) {
      DWORD available = 0;
      if (!::InternetQueryDataAvailable(request, &available, 0, 0)) return false;
      if (available == 0) break;
      std::unique_ptr<char[]> piece(new (std::nothrow) char[available]);
      if (!piece) return false;
      DWORD read = 0;
      if (!::InternetReadFile(request, piece.get(), available, &read)) return false;
      if (read == 0) break;
      body.append(piece.get(), read);
      total += read;
    }
    if (claimed && (claimed_length < 0 || total != static_cast<uint64_t>(claimed_length))) {
      return false;
    }
    if (response_body) *response_body = Utf8ToUtf16(body);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string Utf16ToUtf8(const std::wstring& text) {
  const size_t length = text.find(L'\0') == std::wstring::npos ? text.size() : text.find(L'\0');
  if (length == 0 || length > INT_MAX) return std::string();
  const int units = static_cast<int>(length);
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  try {
    std::string out(static_cast<size_t>(bytes), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), units, &out[0], bytes, nullptr, nullptr) !=
        bytes) {
      return std::string();
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

std::wstring Utf8ToUtf16(const std::string& text) {
  const size_t length = text.find('\0') == std::string::npos ? text.size() : text.find('\0');
  if (length == 0 || length > INT_MAX) return std::wstring();
  const int bytes = static_cast<int>(length);
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
  if (units <= 0) return std::wstring();
  try {
    std::wstring out(static_cast<size_t>(units), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, &out[0], units) != units) {
      return std::wstring();
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::wstring();
  }
}

namespace MultipartUpload {

bool Post(const std::wstring& url, const WideStringMap& fields, const WideStringMap& headers,
          const std::wstring& file_path, const std::wstring& file_part_name,
          std::optional<uint32_t> timeout, std::wstring* response_body, int* response_code) {
  if (response_code) *response_code = 0;
  try {
    if (!ValidateFieldNames(fields)) return false;
    UrlParts parts;
    if (!SplitUrl(url, &parts)) return false;
    return PostOpened(parts, fields, headers, file_path, file_part_name, timeout, response_body,
                      response_code);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace MultipartUpload

}  // namespace reporter

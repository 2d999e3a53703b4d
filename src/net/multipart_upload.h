// One multipart/form-data POST over WinInet, and the pieces of it that the
// GET requests share: URL splitting, timeouts, the status and body readers.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace reporter {

// Ordered by plain code-unit comparison: the order of fields in the body and
// of headers in the header block.
using WideStringMap = std::map<std::wstring, std::wstring>;

struct UrlParts {
  std::wstring scheme;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
  bool secure = false;
};

namespace MultipartUpload {
// True only for status 200 with the whole response body read.
bool Post(const std::wstring& url, const WideStringMap& fields, const WideStringMap& headers,
          const std::wstring& file_path, const std::wstring& file_part_name,
          std::optional<uint32_t> timeout, std::wstring* response_body, int* response_code);
}  // namespace MultipartUpload

bool ValidateFieldNames(const WideStringMap& fields);
// Scheme must be exactly "http" or "https"; every part must fit its buffer.
bool SplitUrl(const std::wstring& url, UrlParts* parts);
// Sets the send and receive timeouts; each refusal prints its warning on
// standard error and the request goes on.
void ApplyTimeouts(HINTERNET request, uint32_t timeout);
bool ReadStatusCode(HINTERNET request, int* status);
// 27 hyphens and two 8-digit upper-case hexadecimal numbers.
std::wstring MakeBoundary();
std::wstring ComposeHeaderBlock(const WideStringMap& headers, const std::wstring& boundary);
// Appends the whole file to `buffer`, with capacity for `headroom` more bytes
// behind it, so a body can take the file straight in. Fails for a file that
// cannot be opened or read, of 4 GiB or more, or too large for memory.
bool LoadFileBytes(const std::wstring& path, std::string* buffer, size_t headroom = 0);
bool ComposeBody(const WideStringMap& fields, const std::wstring& file_path,
                 const std::wstring& file_part_name, const std::wstring& boundary,
                 std::string* body);
// Reads the body to its end; fails on a read error or a total that differs
// from the Content-Length. response_body is set only on success.
bool CollectResponseBody(HINTERNET request, std::wstring* response_body);
// Both stop at the first NUL; a refused conversion gives an empty text.
std::string Utf16ToUtf8(const std::wstring& text);
std::wstring Utf8ToUtf16(const std::string& text);

}  // namespace reporter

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
void ApplyTimeouts(HINTERNET request, uint32_t timeout);
bool ReadStatusCode(HINTERNET request, int* status);
std::wstring MakeBoundary();
std::wstring ComposeHeaderBlock(const WideStringMap& headers, const std::wstring& boundary);
bool ComposeBody(const WideStringMap& fields, const std::wstring& file_path,
                 const std::wstring& file_part_name, const std::wstring& boundary,
                 std::string* body);
bool CollectResponseBody(HINTERNET request, std::wstring* response_body);
std::string Utf16ToUtf8(const std::wstring& text);
std::wstring Utf8ToUtf16(const std::string& text);

}  // namespace reporter

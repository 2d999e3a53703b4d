#include "net/multipart_upload.h"

#include <stdexcept>
#include <utility>

#include "net/http_request.h"
#include "net/request_deadline.h"
#include "platform/file_ops.h"

namespace reporter {
namespace {

constexpr wchar_t kUploadAgent[] = L"DoviZidurive/1.0 (Windows)";

// The whole body in one buffer, the file read straight into place behind
// the head.
bool BuildBody(const WideStringMap& fields, const std::wstring& file_path,
               const std::wstring& file_part_name, const std::wstring& boundary,
               std::string* body) {
  MultipartFrame frame;
  if (!ComposeMultipartFrame(fields, file_path, file_part_name, boundary, &frame)) return false;
  *body = std::move(frame.head);
  if (!LoadFileBytes(file_path, body, frame.closing.size())) return false;
  body->append(frame.closing);
  return true;
}

bool PostSplit(RequestWatch& watch, const UrlParts& parts, const WideStringMap& fields,
               const WideStringMap& headers, const std::wstring& file_path,
               const std::wstring& file_part_name, std::optional<uint32_t> timeout,
               std::wstring* response_body, int* response_code) {
  HttpRequest http;
  // No automatic redirect: the Authorization header goes to the endpoint and
  // nowhere else, so a 3xx answer ends the upload with its status.
  if (!OpenHttpRequest(kUploadAgent, L"POST", parts, INTERNET_FLAG_NO_AUTO_REDIRECT, &http)) {
    return false;
  }
  if (!watch.Hold(std::move(http))) return false;

  const std::wstring boundary = MakeBoundary();
  const std::wstring header_block = ComposeHeaderBlock(headers, boundary);
  if (!watch.Run([&](const InternetHandles& handles) {
        ::HttpAddRequestHeadersW(handles.request, header_block.c_str(), static_cast<DWORD>(-1),
                                 HTTP_ADDREQ_FLAG_ADD);
        return true;
      })) {
    return false;
  }

  std::string body;
  if (!BuildBody(fields, file_path, file_part_name, boundary, &body)) return false;
  if (timeout && !watch.Run([&](const InternetHandles& handles) {
        ApplyTimeouts(handles.request, *timeout);
        return true;
      })) {
    return false;
  }
  if (!watch.Run([&](const InternetHandles& handles) {
        return ::HttpSendRequestW(handles.request, nullptr, 0, &body[0],
                                  static_cast<DWORD>(body.size())) != FALSE;
      })) {
    return false;
  }
  // The body has been sent; give its memory back before the answer is read.
  std::string().swap(body);
  return ReadResponse(watch, true, response_body, response_code);
}

}  // namespace

namespace MultipartUpload {

bool Post(const std::wstring& url, const WideStringMap& fields, const WideStringMap& headers,
          const std::wstring& file_path, const std::wstring& file_part_name,
          std::optional<uint32_t> timeout, uint32_t deadline_ms, std::wstring* response_body,
          int* response_code) {
  if (response_code) *response_code = 0;
  try {
    if (!ValidateFieldNames(fields)) return false;
    UrlParts parts;
    if (!SplitUrl(url, &parts)) return false;
    // The worker may outlive this call: it gets copies of everything.
    return RunRequest(
        deadline_ms,
        [parts, fields, headers, file_path, file_part_name, timeout](RequestWatch& watch,
                                                                     RequestOutcome& outcome) {
          outcome.result = PostSplit(watch, parts, fields, headers, file_path, file_part_name,
                                     timeout, &outcome.body, &outcome.status);
        },
        response_body, response_code);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace MultipartUpload

}  // namespace reporter

#include "net/report_upload.h"

#include <exception>

#include "net/http_request.h"
#include "net/multipart_upload.h"
#include "net/retry_after.h"

namespace reporter {

UploadOutcome UploadReportArchive(const std::wstring& archive_path) {
  UploadOutcome outcome;
  std::wstring url;
  WideStringMap fields;
  WideStringMap headers;
  std::wstring part_name;
  try {
    url = ReportEndpointUrl();
    fields = {{L"action", L"upfile"}};
    headers = {{L"Authorization", L"Basic " + UploadCredentials()}};
    part_name = L"upfile";
  } catch (const std::exception&) {
    return outcome;
  }
  // The post is a boundary of its own.
  std::wstring response_body;
  outcome.sent =
      MultipartUpload::Post(url, fields, headers, archive_path, part_name, std::nullopt,
                            UploadTimeoutSeconds() * 1000u, &response_body, &outcome.status,
                            &outcome.retry_after);
  return outcome;
}

std::optional<int64_t> EarliestNextAttempt(const UploadOutcome& outcome, int64_t now) {
  if (!AsksForTime(outcome.status) || !outcome.retry_after) return std::nullopt;
  return RetryAfterTime(std::wstring_view(*outcome.retry_after), now);
}

}  // namespace reporter

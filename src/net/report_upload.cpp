/*
 * Turns the settings and an archive path into one multipart post and gathers its result in an
 * UploadOutcome, with failures reported there instead of thrown.
 */
#include "net/report_upload.h"

#include <exception>

#include "net/multipart_upload.h"

namespace reporter {

UploadOutcome UploadReportArchive(const std::wstring& archive_path,
                                  const UploadSettings& settings) noexcept {
  UploadOutcome outcome;
  WideStringMap fields;
  WideStringMap headers;
  try {
    fields = {{L"action", L"upfile"}};
    headers = {{L"Authorization", L"Basic " + settings.credentials}};
  } catch (const std::exception&) {
    return outcome;
  }
  // The post is a boundary of its own.
  std::wstring response_body;
  // The longest timeout, 86400 seconds, gives 86400000 ms, which fits 32 bits. Passing no separate
  // time-out leaves the deadline to bound the waits.
  outcome.sent = MultipartUpload::Post(settings.endpoint_url, fields, headers, archive_path,
                                       L"upfile", std::nullopt, settings.timeout_seconds * 1000u,
                                       &response_body, &outcome.status, &outcome.retry_after);
  return outcome;
}

}  // namespace reporter

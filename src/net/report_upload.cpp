#include "net/report_upload.h"

#include <exception>

#include "net/multipart_upload.h"

namespace reporter {

bool UploadReportArchive(const std::wstring& archive_path) {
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
    return false;
  }
  // The post is a boundary of its own.
  std::wstring response_body;
  int response_code = 0;
  return MultipartUpload::Post(url, fields, headers, archive_path, part_name, std::nullopt,
                               UploadTimeoutSeconds() * 1000u, &response_body, &response_code);
}

}  // namespace reporter

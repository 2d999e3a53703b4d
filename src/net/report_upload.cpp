#include "net/report_upload.h"

#include <stdexcept>

#include "net/multipart_upload.h"

namespace reporter {

bool UploadReportArchive(const std::wstring& archive_path) {
  try {
    const WideStringMap fields = {{L"action", L"upfile"}};
    const WideStringMap headers = {{L"Authorization", L"Basic " + UploadCredentials()}};
    std::wstring response_body;
    int response_code = 0;
    return MultipartUpload::Post(ReportEndpointUrl(), fields, headers, archive_path, L"upfile",
                                 std::nullopt, &response_body, &response_code);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace reporter

#include "net/report_settings.h"

#include "platform/settings.h"
#include "settings_defaults.h"

namespace reporter {

static_assert(REPORTER_DEFAULT_UPLOAD_TIMEOUT_SECONDS >= 1 &&
                  REPORTER_DEFAULT_UPLOAD_TIMEOUT_SECONDS <= kLongestUploadTimeoutSeconds,
              "REPORTER_UPLOAD_TIMEOUT_SECONDS is out of range");

std::wstring ReportEndpointUrl() {
  return ReadTextSetting(L"ReportEndpointUrl", REPORTER_DEFAULT_ENDPOINT_URL);
}

std::wstring UploadCredentials() {
  return ReadTextSetting(L"UploadCredentials", REPORTER_DEFAULT_UPLOAD_CREDENTIALS);
}

uint32_t UploadTimeoutSeconds() noexcept {
  return ReadNumberSetting(L"UploadTimeoutSeconds", REPORTER_DEFAULT_UPLOAD_TIMEOUT_SECONDS, 1,
                           kLongestUploadTimeoutSeconds);
}

}  // namespace reporter

/*
 * Fills UploadSettings one key at a time, each with its built-in fallback; the overload without a
 * path locates the file and turns an exception into a fallback result.
 */
#include "net/report_settings.h"

#include <exception>

#include "platform/settings.h"
#include "settings_defaults.h"

namespace reporter {

// The fallback for the timeout is held at build time to the same 1 to 86400 that bounds the
// configured value.
static_assert(REPORTER_DEFAULT_UPLOAD_TIMEOUT_SECONDS >= 1 &&
                  REPORTER_DEFAULT_UPLOAD_TIMEOUT_SECONDS <= kLongestUploadTimeoutSeconds,
              "REPORTER_UPLOAD_TIMEOUT_SECONDS is out of range");

UploadSettings ReadUploadSettings(const std::wstring& ini) {
  UploadSettings settings;
  settings.endpoint_url = ReadTextSetting(ini, L"ReportEndpointUrl", REPORTER_DEFAULT_ENDPOINT_URL);
  settings.credentials =
      ReadTextSetting(ini, L"UploadCredentials", REPORTER_DEFAULT_UPLOAD_CREDENTIALS);
  settings.timeout_seconds =
      ReadNumberSetting(ini, L"UploadTimeoutSeconds", REPORTER_DEFAULT_UPLOAD_TIMEOUT_SECONDS, 1,
                        kLongestUploadTimeoutSeconds);
  return settings;
}

UploadSettings ReadUploadSettings() noexcept {
  try {
    return ReadUploadSettings(SettingsFilePath());
  } catch (const std::exception&) {
    UploadSettings none;
    // The member's own default of 0 lies outside the permitted range.
    none.timeout_seconds = REPORTER_DEFAULT_UPLOAD_TIMEOUT_SECONDS;
    return none;
  }
}

}  // namespace reporter

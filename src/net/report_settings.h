// The settings of the report upload, each a built-in value that reporter.ini
// beside the executable overrides (section [Settings]). A job reads them
// once and passes them to each upload it makes.
#pragma once

#include <cstdint>
#include <string>

namespace reporter {

// The longest one report upload may take, from its start to its answer.
constexpr uint32_t kLongestUploadTimeoutSeconds = 86400;

struct UploadSettings {
  std::wstring endpoint_url;  // ReportEndpointUrl: where report archives are posted
  // UploadCredentials: Base64 of "user:password" for the Authorization
  // header; never printed.
  std::wstring credentials;
  // UploadTimeoutSeconds, 1 to kLongestUploadTimeoutSeconds; anything else
  // keeps the built-in value.
  uint32_t timeout_seconds = 0;
};

// Reads them from `ini` (a settings file's path; empty: none). May throw
// std::bad_alloc.
UploadSettings ReadUploadSettings(const std::wstring& ini);
// From the program's own reporter.ini. Never throws: with no memory for the
// texts, they are empty and every upload fails.
UploadSettings ReadUploadSettings() noexcept;

}  // namespace reporter

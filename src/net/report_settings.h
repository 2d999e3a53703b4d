// The settings of the report upload, each a built-in value that reporter.ini
// beside the executable overrides (section [Settings]): ReportEndpointUrl,
// UploadCredentials and UploadTimeoutSeconds. The two texts may throw
// std::bad_alloc, which the upload catches at its boundary.
#pragma once

#include <cstdint>
#include <string>

namespace reporter {

// The URL report archives are posted to.
std::wstring ReportEndpointUrl();
// Base64 of "user:password" for the Authorization header; never printed.
std::wstring UploadCredentials();

// The longest one report upload may take, from its start to its answer.
constexpr uint32_t kLongestUploadTimeoutSeconds = 86400;
// 1 to kLongestUploadTimeoutSeconds; anything else keeps the built-in value.
uint32_t UploadTimeoutSeconds() noexcept;

}  // namespace reporter

// The two settings of the report upload. Each has a built-in default, set
// when the program is configured, that reporter.ini beside the executable
// overrides: section [Settings], keys ReportEndpointUrl and UploadCredentials.
// An absent file or key keeps the default; a key present with an empty value
// overrides it with the empty text. Both may throw std::bad_alloc, which the
// upload catches at its boundary.
#pragma once

#include <string>

namespace reporter {

// The URL report archives are posted to.
std::wstring ReportEndpointUrl();
// Base64 of "user:password" for the Authorization header; never printed.
std::wstring UploadCredentials();

}  // namespace reporter

// Sends one finished report archive to the report endpoint.
#pragma once

#include <string>

namespace reporter {

// The two settings: built-in defaults, overridden by reporter.ini beside the
// executable ([Settings] ReportEndpointUrl, UploadCredentials).
std::wstring ReportEndpointUrl();
std::wstring UploadCredentials();

// True when the server answered 200 and its whole response was read.
bool UploadReportArchive(const std::wstring& archive_path);

}  // namespace reporter

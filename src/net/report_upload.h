// Sends one finished report archive to the report endpoint.
#pragma once

#include <string>

#include "net/report_settings.h"

namespace reporter {

// True when the server answered 200 and its whole response was read.
bool UploadReportArchive(const std::wstring& archive_path);

}  // namespace reporter

// Sends one finished report archive to the report endpoint.
#pragma once

#include <string>

#include "net/report_settings.h"

namespace reporter {

// True when the server answered 200 and its whole response was read, all
// within UploadTimeoutSeconds() of the start; every wait on the way (the
// connection, each send and each receive) is bounded by the time left.
bool UploadReportArchive(const std::wstring& archive_path);

}  // namespace reporter

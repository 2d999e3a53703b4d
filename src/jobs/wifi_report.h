// The Wi-Fi report job ("type" "upload-wifi-report").
#pragma once

namespace reporter {

class CommandLine;

void UploadWifiReport(const CommandLine& command_line) noexcept;

}  // namespace reporter

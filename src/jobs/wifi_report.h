// The Wi-Fi report job ("type" "upload-wifi-report").
#pragma once

namespace reporter {

void UploadWifiReport();

}  // namespace reporter

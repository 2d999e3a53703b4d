#include <gtest/gtest.h>

#include <string>

#include "net/http_request.h"
#include "net/report_settings.h"
#include "settings_defaults.h"

namespace reporter {
namespace {

// No reporter.ini is ever put beside the test program, so the built-in
// values are what the settings read.
TEST(ReportSettings, WithoutIniTheBuiltInValues) {
  EXPECT_EQ(ReportEndpointUrl(), REPORTER_DEFAULT_ENDPOINT_URL);
  EXPECT_EQ(UploadCredentials(), REPORTER_DEFAULT_UPLOAD_CREDENTIALS);
}

TEST(ReportSettings, BuiltInEndpointIsUsable) {
  UrlParts parts;
  ASSERT_TRUE(SplitUrl(REPORTER_DEFAULT_ENDPOINT_URL, &parts));
  EXPECT_FALSE(parts.host.empty());
  EXPECT_FALSE(std::wstring(REPORTER_DEFAULT_UPLOAD_CREDENTIALS).empty());
}

}  // namespace
}  // namespace reporter

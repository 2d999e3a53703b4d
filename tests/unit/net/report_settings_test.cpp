#include <gtest/gtest.h>

#include <string>

#include "net/http_request.h"
#include "net/report_settings.h"

namespace reporter {
namespace {

// No reporter.ini is ever put beside the test program, so the settings read
// the values built in when the program was configured; those must be what
// a report upload can go out with. (That reporter.ini overrides them is
// checked end to end, in tests/e2e/test_upload.py.)
TEST(ReportSettings, BuiltInEndpointIsAReportEndpoint) {
  const std::wstring url = ReportEndpointUrl();
  UrlParts parts;
  ASSERT_TRUE(SplitUrl(url, &parts)) << url;
  EXPECT_EQ(parts.scheme, L"http");
  EXPECT_FALSE(parts.host.empty());
  EXPECT_EQ(parts.path, L"/up_pass/browserupload.php");
  // No port is written, so the scheme's own applies.
  EXPECT_EQ(parts.port, 80);
  EXPECT_EQ(url, L"http://" + parts.host + parts.path);
}

TEST(ReportSettings, BuiltInCredentialsAreBase64Text) {
  const std::wstring credentials = UploadCredentials();
  ASSERT_FALSE(credentials.empty());
  EXPECT_EQ(credentials.size() % 4, 0u) << "Base64 comes in groups of four";
  const size_t padding = credentials.find(L'=');
  for (size_t i = 0; i < credentials.size(); ++i) {
    const wchar_t c = credentials[i];
    const bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
                        (c >= L'0' && c <= L'9') || c == L'+' || c == L'/';
    EXPECT_TRUE(i >= padding ? c == L'=' : letter) << "at " << i;
  }
  EXPECT_TRUE(padding == std::wstring::npos || padding + 2 >= credentials.size());
}

}  // namespace
}  // namespace reporter

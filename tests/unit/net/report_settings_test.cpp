/*
 * Writes small INI texts to a temporary directory, reads them back through ReadUploadSettings and
 * compares the result with the built-in defaults. The fixed cases cover a missing file, overridden
 * keys and empty values, and a table then walks the limits of the timeout. Together they pin down
 * that each setting falls back on its own, so one unusable value leaves the others as they were
 * read.
 */
#include "net/report_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "settings_defaults.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::TempDir;
using test::WriteTestFile;

// Each call gets a fresh directory, so no key from an earlier text can leak into the next case.
// The settings are returned by value and outlive the directory, which goes out of scope here.
UploadSettings FromIni(const std::string& text) {
  TempDir dir;
  const std::wstring ini = dir.Sub(L"reporter.ini");
  EXPECT_TRUE(WriteTestFile(ini, text));
  return ReadUploadSettings(ini);
}

TEST(ReadUploadSettings, NoFileKeepsEveryBuiltInValue) {
  TempDir dir;
  const UploadSettings settings = ReadUploadSettings(dir.Sub(L"missing.ini"));
  EXPECT_EQ(settings.endpoint_url, REPORTER_DEFAULT_ENDPOINT_URL);
  EXPECT_EQ(settings.credentials, REPORTER_DEFAULT_UPLOAD_CREDENTIALS);
  EXPECT_EQ(settings.timeout_seconds, REPORTER_DEFAULT_UPLOAD_TIMEOUT_SECONDS);
  // An empty path counts as no file at all: the defaults stay, just as for a path that names
  // nothing.
  const UploadSettings none = ReadUploadSettings(std::wstring());
  EXPECT_EQ(none.endpoint_url, REPORTER_DEFAULT_ENDPOINT_URL);
}

// The second key is written in lower case on purpose: key names match without regard to case.
// 86400 is also the largest timeout accepted.
TEST(ReadUploadSettings, EachKeyOverridesItsOwnValue) {
  const UploadSettings settings =
      FromIni("[Settings]\r\nReportEndpointUrl=http://127.0.0.1:8/up\r\n"
              "uploadcredentials=dTpw\r\nUploadTimeoutSeconds=86400\r\n");
  EXPECT_EQ(settings.endpoint_url, L"http://127.0.0.1:8/up");
  EXPECT_EQ(settings.credentials, L"dTpw");
  EXPECT_EQ(settings.timeout_seconds, 86400u);
}

// An empty text replaces the default, so credentials can be switched off from the file. An empty
// number cannot be read as a timeout and leaves the default, as does a key that is absent, here
// the endpoint.
TEST(ReadUploadSettings, AnEmptyTextIsAValueAnEmptyNumberIsNot) {
  const UploadSettings settings =
      FromIni("[Settings]\r\nUploadCredentials=\r\nUploadTimeoutSeconds=\r\n");
  EXPECT_EQ(settings.credentials, L"");
  EXPECT_EQ(settings.endpoint_url, REPORTER_DEFAULT_ENDPOINT_URL);
  EXPECT_EQ(settings.timeout_seconds, REPORTER_DEFAULT_UPLOAD_TIMEOUT_SECONDS);
}

struct TimeoutRow {
  const char* name;
  const char* value;
  // Zero is free to serve as the marker because it is not an accepted timeout, so no row needs it
  // as a literal result.
  uint32_t seconds;  // 0: the built-in value
};

class UploadTimeoutTest : public ::testing::TestWithParam<TimeoutRow> {};

TEST_P(UploadTimeoutTest, Row) {
  const TimeoutRow& row = GetParam();
  const UploadSettings settings =
      FromIni(std::string("[Settings]\r\nUploadTimeoutSeconds=") + row.value + "\r\n");
  EXPECT_EQ(settings.timeout_seconds,
            row.seconds == 0 ? REPORTER_DEFAULT_UPLOAD_TIMEOUT_SECONDS : row.seconds);
}

// The accepted range is 1 to 86400 seconds. A value outside it is dropped, not clamped: 86401
// gives the default and not 86400. The whole text must be a number, so "10s" gives the default and
// not 10.
INSTANTIATE_TEST_SUITE_P(
    Table, UploadTimeoutTest,
    ::testing::Values(TimeoutRow{"lowest", "1", 1}, TimeoutRow{"highest", "86400", 86400},
                      TimeoutRow{"zero_keeps_the_built_in", "0", 0},
                      TimeoutRow{"past_a_day", "86401", 0}, TimeoutRow{"negative", "-5", 0},
                      TimeoutRow{"not_a_number", "ten", 0}, TimeoutRow{"trailing_text", "10s", 0}),
    [](const ::testing::TestParamInfo<TimeoutRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reporter

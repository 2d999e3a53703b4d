/*
 * Sends small archives to a loopback server through UploadReportArchive and checks both ends: the
 * outcome the caller gets and the raw request the server received. The settings are built by hand
 * for each case, so the result depends on no INI file. Failure cases use an unusable endpoint or
 * an absent archive, and expect an unsent outcome with status 0.
 */
#include "net/report_upload.h"

#include <gtest/gtest.h>

#include <string>

#include "loopback_sink.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::LoopbackSink;
using test::SinkRequest;
using test::TempDir;
using test::WriteTestFile;

// The credentials are already in Base64 and go out behind "Basic " unchanged; the uploader does no
// encoding of its own. The timeout of 20 seconds bounds how long a stuck case can hold up the run.
UploadSettings SettingsFor(const std::wstring& url) {
  UploadSettings settings;
  settings.endpoint_url = url;
  settings.credentials = L"dXNlcjpwYXNz";  // user:pass
  settings.timeout_seconds = 20;
  return settings;
}

// What goes out is what the settings passed in say, and nothing read
// anywhere else: the endpoint, the credentials, the form.
TEST(UploadReportArchive, PostsTheArchiveWithTheSettingsItIsGiven) {
  LoopbackSink sink;
  ASSERT_TRUE(sink.listening());
  TempDir dir;
  const std::wstring archive = dir.Sub(L"browser_report.zip");
  ASSERT_TRUE(WriteTestFile(archive, "PK\x03\x04 the report"));
  const UploadOutcome outcome = UploadReportArchive(archive, SettingsFor(sink.Url(L"/up/report")));
  // Finish hands over what the server collected, so it is called after the upload has returned and
  // before any check on the request.
  const SinkRequest request = sink.Finish();
  EXPECT_TRUE(outcome.sent);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_FALSE(outcome.retry_after);
  ASSERT_TRUE(request.whole);
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test on the request line.
  EXPECT_EQ(request.head.rfind("POST /up/report HTTP/1.1\r\n", 0), 0u) << request.head;
  EXPECT_NE(request.head.find("\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos)
      << request.head;
  // The line end added here lets the pattern match even when User-Agent is the last header and the
  // head stops without one.
  EXPECT_NE((request.head + "\r\n").find("\r\nUser-Agent: DoviZidurive/1.0 (Windows)\r\n"),
            std::string::npos)
      << request.head;
  EXPECT_NE(request.body.find("Content-Disposition: form-data; name=\"action\"\r\n\r\nupfile\r\n"),
            std::string::npos);
  // The part is named by the archive's path as given.
  const std::string path(archive.begin(), archive.end());  // ASCII here
  // The match runs from the part's headers through the content to the line end after it, so bytes
  // added or lost on either side of the archive's content would break it.
  EXPECT_NE(request.body.find("Content-Disposition: form-data; name=\"upfile\"; filename=\"" +
                              path + "\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                              "PK\x03\x04 the report\r\n"),
            std::string::npos)
      << request.body;
}

// The archive exists in this case, so the endpoint alone can be the cause of the failure. The
// three values stand for no address, a scheme other than HTTP and a text that does not parse as a
// URL.
TEST(UploadReportArchive, NoEndpointIsNoUpload) {
  TempDir dir;
  const std::wstring archive = dir.Sub(L"a.zip");
  ASSERT_TRUE(WriteTestFile(archive, "PK"));
  for (const wchar_t* url : {L"", L"ftp://127.0.0.1/up", L"not a url"}) {
    const UploadOutcome outcome = UploadReportArchive(archive, SettingsFor(url));
    EXPECT_FALSE(outcome.sent) << url;
    EXPECT_EQ(outcome.status, 0) << url;
  }
}

// The server is listening here, so only the absent file can stop the upload. The check is on the
// body: not one byte of a form may arrive.
TEST(UploadReportArchive, AMissingArchiveSendsNothing) {
  LoopbackSink sink;
  ASSERT_TRUE(sink.listening());
  TempDir dir;
  const UploadOutcome outcome =
      UploadReportArchive(dir.Sub(L"missing.zip"), SettingsFor(sink.Url(L"/up")));
  const SinkRequest request = sink.Finish();
  EXPECT_FALSE(outcome.sent);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(request.body.empty());
}

}  // namespace
}  // namespace reporter

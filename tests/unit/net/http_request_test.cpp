#include "net/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "close_recorder.h"
#include "loopback_request.h"
#include "net/request_deadline.h"
#include "standard_error_capture.h"

namespace reporter {
namespace {

using test::CaptureStandardError;
using test::Utf16Bytes;

// --- splitting --------------------------------------------------------------

struct SplitRow {
  const char* name;
  std::wstring url;
  bool ok;
  std::wstring host;
  INTERNET_PORT port;
  std::wstring path;
  bool secure;
};

class SplitUrlTest : public ::testing::TestWithParam<SplitRow> {};

TEST_P(SplitUrlTest, Row) {
  const SplitRow& row = GetParam();
  UrlParts parts;
  parts.host = L"unchanged";
  ASSERT_EQ(SplitUrl(row.url, &parts), row.ok);
  if (!row.ok) {
    EXPECT_EQ(parts.host, L"unchanged");
    return;
  }
  EXPECT_EQ(parts.scheme, row.secure ? L"https" : L"http");
  EXPECT_EQ(parts.host, row.host);
  EXPECT_EQ(parts.port, row.port);
  EXPECT_EQ(parts.path, row.path);
  EXPECT_EQ(parts.secure, row.secure);
}

const std::wstring k255(255, L'a');
const std::wstring k256(256, L'a');

INSTANTIATE_TEST_SUITE_P(
    Table, SplitUrlTest,
    ::testing::Values(
        SplitRow{"http_default_port", L"http://example.invalid/up_pass/browserupload.php", true,
                 L"example.invalid", 80, L"/up_pass/browserupload.php", false},
        SplitRow{"https_default_port", L"https://example.invalid/x", true, L"example.invalid", 443,
                 L"/x", true},
        SplitRow{"explicit_port", L"http://127.0.0.1:8080/a", true, L"127.0.0.1", 8080, L"/a",
                 false},
        SplitRow{"https_explicit_port", L"https://h:4443/", true, L"h", 4443, L"/", true},
        SplitRow{"query_kept_in_path", L"http://h/p?a=1&b=%20", true, L"h", 80, L"/p?a=1&b=%20",
                 false},
        SplitRow{"no_path", L"http://h", true, L"h", 80, L"", false},
        SplitRow{"path_255", L"http://h/" + std::wstring(254, L'p'), true, L"h", 80,
                 L"/" + std::wstring(254, L'p'), false},
        SplitRow{"path_256", L"http://h/" + std::wstring(255, L'p'), false, L"", 0, L"", false},
        SplitRow{"path_with_query_too_long", L"http://h/" + std::wstring(250, L'p') + L"?q=" +
                                                 std::wstring(10, L'q'),
                 false, L"", 0, L"", false},
        SplitRow{"host_255", L"http://" + k255 + L"/", true, k255, 80, L"/", false},
        SplitRow{"host_256", L"http://" + k256 + L"/", false, L"", 0, L"", false},
        SplitRow{"ftp", L"ftp://h/file", false, L"", 0, L"", false},
        SplitRow{"scheme_case", L"HTTP://h/", false, L"", 0, L"", false},
        SplitRow{"scheme_case_https", L"Https://h/", false, L"", 0, L"", false},
        SplitRow{"file", L"file:///C:/x", false, L"", 0, L"", false},
        SplitRow{"empty", L"", false, L"", 0, L"", false},
        SplitRow{"not_a_url", L"not a url", false, L"", 0, L"", false}),
    [](const ::testing::TestParamInfo<SplitRow>& info) { return std::string(info.param.name); });

// --- time-outs --------------------------------------------------------------

TEST(ApplyTimeouts, RefusedOptionsPrintBothWarnings) {
  // A handle value that was never opened: Windows refuses every option on it.
  const HINTERNET bogus = reinterpret_cast<HINTERNET>(static_cast<uintptr_t>(0x7fff0bad));
  DWORD probe = 1000;
  if (::InternetSetOptionW(bogus, INTERNET_OPTION_SEND_TIMEOUT, &probe, sizeof(probe))) {
    GTEST_SKIP() << "the platform accepts timeouts on any handle (tests/wine-gaps.md)";
  }
  const std::string written = CaptureStandardError([&] { ApplyTimeouts(bogus, 2000); });
  EXPECT_EQ(written, Utf16Bytes(L"Could not unset send timeout, continuing...\n"
                                L"Could not unset receive timeout, continuing...\n"));
}

using test::Loopback;

TEST(ApplyTimeouts, AcceptedOptionsPrintNothing) {
  OwnedRequestHandles http;
  ASSERT_TRUE(OpenHttpRequest(L"test", L"GET", Loopback(), 0, &http));
  EXPECT_EQ(CaptureStandardError([&] { ApplyTimeouts(http.request.get(), 1234); }), "");
}

// --- the three handles ------------------------------------------------------

class HttpRequestHandles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(recorder_.hooked()); }
  test::CloseRecorder recorder_;
};

TEST_F(HttpRequestHandles, OpenedTogetherAndClosedRequestFirst) {
  std::vector<HINTERNET> opened;
  {
    OwnedRequestHandles http;
    ASSERT_TRUE(OpenHttpRequest(L"test", L"POST", Loopback(), INTERNET_FLAG_NO_AUTO_REDIRECT,
                                &http));
    ASSERT_TRUE(http.root && http.connection && http.request);
    opened = {http.request.get(), http.connection.get(), http.root.get()};
  }
  EXPECT_EQ(recorder_.Closed(), opened);

  OwnedRequestHandles http;
  ASSERT_TRUE(OpenHttpRequest(L"test", L"GET", Loopback(), 0, &http));
  opened = {http.request.get(), http.connection.get(), http.root.get()};
  recorder_.Clear();
  http.Close();
  EXPECT_EQ(recorder_.Closed(), opened);
  EXPECT_FALSE(http.root || http.connection || http.request);
}

TEST_F(HttpRequestHandles, UrlThatCannotBeOpenedClosesTheRootAgain) {
  bool opened = true;
  ASSERT_TRUE(RunWithDeadline(10000, [&opened](RequestWatch& watch) {
    opened = OpenUrl(watch, L"test", L"", INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI);
  }));
  EXPECT_FALSE(opened);
  EXPECT_EQ(recorder_.Closed().size(), 1u);
}

}  // namespace
}  // namespace reporter

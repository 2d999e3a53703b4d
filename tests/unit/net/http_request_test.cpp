/*
 * Tests the HTTP layer on WinINet from the URL to the body: splitting, time-outs, the life of the
 * three handles, and reading an answer that states no length. What return values do not show is
 * watched through hooks: CloseRecorder lists the handles closed, and WatchedRead stands in front
 * of InternetReadFile. The body test needs a real peer, so PiecedAnswer serves one answer on the
 * loopback address from its own thread. The read hook and its counters belong to the whole
 * process, so the fixture sets them before each row and takes the hook out afterwards.
 */
#include "net/http_request.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "close_recorder.h"
#include "iat_hook.h"
#include "loopback_request.h"
#include "net/get_requests.h"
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
  // With false, SplitUrl has to refuse the URL, and the fields after this one are not compared.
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
  // A mark set beforehand, to show that a refused URL leaves the caller's host as it was.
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

// The two sides of the host limit: 255 units pass, 256 do not.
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
  // Without the hook no close would be recorded, so the test ends here before its order checks can
  // mislead.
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
    // Noted while the handles are still open, in the order their closes are expected: child before
    // parent, the root last.
    opened = {http.request.get(), http.connection.get(), http.root.get()};
  }
  EXPECT_EQ(recorder_.Closed(), opened);

  OwnedRequestHandles http;
  ASSERT_TRUE(OpenHttpRequest(L"test", L"GET", Loopback(), 0, &http));
  opened = {http.request.get(), http.connection.get(), http.root.get()};
  // Drops the three closes recorded from the block above, so that the next comparison sees those
  // of Close() alone. The destructor and Close() have to keep the same order.
  recorder_.Clear();
  http.Close();
  EXPECT_EQ(recorder_.Closed(), opened);
  // Close() must also empty the members, or the destructor would close the same handles a second
  // time.
  EXPECT_FALSE(http.root || http.connection || http.request);
}

TEST_F(HttpRequestHandles, UrlThatCannotBeOpenedClosesTheRootAgain) {
  // Starts as true, so a false afterwards proves that the call ran and failed.
  bool opened = true;
  ASSERT_TRUE(RunWithDeadline(10000, [&opened](RequestWatch& watch) {
    opened = OpenUrl(watch, L"test", L"", INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI);
  }));
  EXPECT_FALSE(opened);
  // The empty URL fails when the root is already open; one recorded close means the root was not
  // left behind.
  EXPECT_EQ(recorder_.Closed().size(), 1u);
}

// --- the response body ------------------------------------------------------

// Answers one GET with status 200 and no Content-Length, its body in
// `pieces` pieces of `piece_bytes`, each sent a moment after the last, then
// ends the connection: only the end tells the body is whole.
class PiecedAnswer {
 public:
  PiecedAnswer(int pieces, int piece_bytes) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    // Noted separately because a successful WSAStartup needs its WSACleanup even if a later step
    // of the constructor fails.
    started_ = true;
    // Steps of 7 through 26 letters give a, h, o, v, c and so on, repeating after 26 bytes. As
    // 3000 is not a multiple of 26, the second piece begins with s and not with a, so pieces
    // swapped or read twice show up in the comparison.
    for (int i = 0; i < pieces * piece_bytes; ++i) body_ += static_cast<char>('a' + (i * 7) % 26);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays 0, so the system picks a free one, and getsockname writes it back into
    // address.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    if (listener_ == INVALID_SOCKET ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    // Set only when each step before it has worked, which is why listening() can take a port other
    // than 0 as success.
    port_ = ntohs(address.sin_port);
    // The thread starts last: listener_ and body_ are complete by now and are not assigned again,
    // so it reads them without a lock.
    thread_ = std::thread([this, piece_bytes] { Serve(piece_bytes); });
  }
  // The order matters: closing the listener frees a waiting thread, the join lets it finish with
  // the members, and WSACleanup comes after the last socket call.
  ~PiecedAnswer() {
    if (listener_ != INVALID_SOCKET) ::closesocket(listener_);  // ends a wait in accept
    if (thread_.joinable()) thread_.join();
    if (started_) ::WSACleanup();
  }
  // The thread holds this, so the object must stay where it is; deleting the copies rules out
  // moves as well.
  PiecedAnswer(const PiecedAnswer&) = delete;
  PiecedAnswer& operator=(const PiecedAnswer&) = delete;

  bool listening() const { return port_ != 0; }
  std::wstring Url() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/body"; }
  const std::string& body() const { return body_; }

 private:
  void Serve(int piece_bytes) {
    SOCKET connection = ::accept(listener_, nullptr, nullptr);
    if (connection == INVALID_SOCKET) return;
    std::string head;
    char buffer[4096];
    // The request head may arrive in parts, so the blank line that ends it is searched for in all
    // that has come so far, not in the latest buffer alone.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int got = ::recv(connection, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    // Neither a length nor chunked coding is announced, so the client has to read until the
    // connection ends. The array also holds a closing NUL, which the send leaves out.
    const char kHead[] = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    ::send(connection, kHead, sizeof(kHead) - 1, 0);
    // The body is a whole number of pieces, so each send has its full size: 12 pieces of 3000
    // bytes make 36000 bytes, spread over about half a second.
    for (size_t at = 0; at < body_.size(); at += piece_bytes) {
      ::Sleep(40);  // so the reader finds only part of the body there
      ::send(connection, body_.data() + at, piece_bytes, 0);
    }
    ::shutdown(connection, SD_SEND);
    ::closesocket(connection);
  }

  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::string body_;
  std::thread thread_;
};

// The reads of the body as the platform answered them: how many came back
// with fewer bytes than were asked for. With `g_cut_reads`, every read asks
// the platform for about half of what the reader asked, as the platform
// itself may answer.
std::atomic<bool> g_cut_reads{false};
// Atomic, so that the reads may run on another thread than the one that checks the counts.
std::atomic<int> g_reads{0};
std::atomic<int> g_short_reads{0};
BOOL WINAPI WatchedRead(HINTERNET file, LPVOID buffer, DWORD wanted, LPDWORD read) {
  // A read of one byte is not halved: 1 / 2 is 0, and a read that brings 0 bytes means the end of
  // the data. A request for 4096 becomes 2048.
  const DWORD asked = g_cut_reads && wanted > 1 ? wanted / 2 : wanted;
  const BOOL done =
      test::CallOriginal<decltype(&WatchedRead)>("InternetReadFile")(file, buffer, asked, read);
  ++g_reads;
  // Measured against what the reader wanted, not against the halved size, so a cut read counts as
  // short even when the platform fills it. The read of 0 bytes at the end is not counted, and the
  // byte count is looked at only after success.
  if (done && *read > 0 && *read < wanted) ++g_short_reads;
  return done;
}

class ResponseBodyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Set before the hook goes in, so each row counts from zero and with its own mode.
    g_cut_reads = GetParam();
    g_reads = 0;
    g_short_reads = 0;
    ASSERT_TRUE(test::HookImport("wininet.dll", "InternetReadFile",
                                 reinterpret_cast<void*>(&WatchedRead)));
  }
  // The import entry outlasts the test, so without this later requests in the process would still
  // pass through WatchedRead.
  void TearDown() override {
    test::HookImport("wininet.dll", "InternetReadFile", test::OriginalImport("InternetReadFile"));
  }
};

// A body without Content-Length, in pieces, is read to the connection's
// end, however many bytes each read brings of those available.
TEST_P(ResponseBodyTest, AnswerInPiecesWithoutLengthIsReadWhole) {
  PiecedAnswer server(12, 3000);
  ASSERT_TRUE(server.listening());
  std::wstring body;
  int status = 0;
  EXPECT_TRUE(SyncRequest::Get(server.Url(), std::nullopt, 60000, &body, &status));
  EXPECT_EQ(status, 200);
  // Widening byte by byte is enough here, because the body has only the letters a to z.
  EXPECT_EQ(body, std::wstring(server.body().begin(), server.body().end()));
  if (GetParam()) {
    EXPECT_GT(g_short_reads, 0);  // the case this row is for did come
  } else if (g_short_reads == 0) {
    // Shown, not asserted: whether the platform ever answers a read with
    // less than was available (tests/wine-gaps.md).
    std::cout << "known Wine gap: " << g_reads
              << " reads of a body in pieces, none shorter than the data available\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, ResponseBodyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "cut_short" : "as_the_platform_gives");
                         });

}  // namespace
}  // namespace reporter

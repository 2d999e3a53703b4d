#include "net/multipart_upload.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <string>

#include "iat_hook.h"
#include "loopback_sink.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::LoopbackSink;
using test::SinkRequest;
using test::TempDir;

// Several pieces of any reasonable size, and a tail shorter than one.
constexpr size_t kFileBytes = (3u << 20) + 12345;

std::string FileBytes() {
  std::string bytes(kFileBytes, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return bytes;
}

// The body the server must see: the multipart parts around the file, with
// the boundary the request's Content-Type names.
std::string ExpectedBody(const SinkRequest& request, const std::wstring& path,
                         const std::string& file) {
  const std::string marker = "boundary=";
  const size_t at = request.head.find(marker);
  if (at == std::string::npos) return "no boundary in the head";
  const std::string boundary = request.head.substr(at + marker.size(), 43);
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nupfile\r\n" +
         "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"" +
         std::string(path.begin(), path.end()) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + boundary +
         "--\r\n";
}

struct Outcome {
  bool result = false;
  int code = -1;
  SinkRequest request;
};

// The threads whose calls the faults below leave alone: the test's and the
// server's. The upload itself runs on a worker thread of its own.
DWORD g_test_thread = 0;
DWORD g_server_thread = 0;

Outcome PostFile(const std::wstring& path) {
  LoopbackSink sink;
  EXPECT_TRUE(sink.listening());
  g_server_thread = sink.ServerThreadId();
  Outcome out;
  out.result = MultipartUpload::Post(sink.Url(L"/up"), {{L"action", L"upfile"}},
                                     {{L"Authorization", L"Basic dTpw"}}, path, L"upfile", 30000u,
                                     60000u, nullptr, &out.code);
  out.request = sink.Finish();
  return out;
}

class StreamedPost : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Sub(L"report.zip");
    file_ = FileBytes();
    ASSERT_TRUE(test::WriteTestFile(path_, file_));
  }

  TempDir dir_;
  std::wstring path_;
  std::string file_;
};

TEST_F(StreamedPost, OneAnnouncedBodyOfHeadFileAndClosing) {
  const Outcome out = PostFile(path_);
  EXPECT_TRUE(out.result);
  EXPECT_EQ(out.code, 200);
  ASSERT_TRUE(out.request.whole);
  EXPECT_EQ(out.request.content_length, out.request.body.size());
  EXPECT_TRUE(out.request.body == ExpectedBody(out.request, path_, file_));
  EXPECT_NE(out.request.head.find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos)
      << out.request.head;
}

// --- faults in the middle of the body ---------------------------------------

// Which call of the hooked import fails; 0 for none.
int g_calls = 0;
int g_fail_at = 0;

bool IsUploadThread() {
  const DWORD thread = ::GetCurrentThreadId();
  return g_test_thread != 0 && thread != g_test_thread && thread != g_server_thread;
}

bool FailThisCall() { return IsUploadThread() && ++g_calls == g_fail_at; }

BOOL WINAPI FailingReadFile(HANDLE file, LPVOID out, DWORD count, LPDWORD got, LPOVERLAPPED at) {
  if (FailThisCall()) {
    ::SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  return test::CallOriginal<decltype(&FailingReadFile)>("ReadFile")(file, out, count, got, at);
}

// Fails the write of the closing part, which starts with the line end after
// the file's bytes.
BOOL WINAPI FailingClosingWrite(HINTERNET request, LPCVOID data, DWORD count, LPDWORD written) {
  if (IsUploadThread() && count > 4 &&
      std::string(static_cast<const char*>(data), 4) == "\r\n--") {
    ::SetLastError(ERROR_INTERNET_CONNECTION_RESET);
    return FALSE;
  }
  return test::CallOriginal<decltype(&FailingClosingWrite)>("InternetWriteFile")(request, data,
                                                                                  count, written);
}

BOOL WINAPI FailingWrite(HINTERNET request, LPCVOID data, DWORD count, LPDWORD written) {
  if (FailThisCall()) {
    ::SetLastError(ERROR_INTERNET_CONNECTION_RESET);
    return FALSE;
  }
  return test::CallOriginal<decltype(&FailingWrite)>("InternetWriteFile")(request, data, count,
                                                                           written);
}

// The platform refuses the header block, Authorization and all.
BOOL WINAPI FailingAddHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) {
  if (FailThisCall()) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return test::CallOriginal<decltype(&FailingAddHeaders)>("HttpAddRequestHeadersW")(
      request, headers, length, modifiers);
}

// No large block can be had on the upload's thread.
void* __cdecl FailingMalloc(size_t bytes) {
  if (IsUploadThread() && bytes >= (64u << 10)) return nullptr;
  return test::CallOriginal<decltype(&FailingMalloc)>("malloc")(bytes);
}

struct FaultRow {
  const char* name;
  const char* dll;
  const char* function;
  void* replacement;
  int fail_at;
  bool connects;  // the fault comes after the request went out
};

class StreamedPostFault : public StreamedPost, public ::testing::WithParamInterface<FaultRow> {
 protected:
  void SetUp() override {
    StreamedPost::SetUp();
    const FaultRow& row = GetParam();
    g_calls = 0;
    g_fail_at = row.fail_at;
    g_test_thread = ::GetCurrentThreadId();
    ASSERT_TRUE(test::HookImport(row.dll, row.function, row.replacement)) << row.function;
  }
  void TearDown() override {
    const FaultRow& row = GetParam();
    test::HookImport(row.dll, row.function, test::OriginalImport(row.function));
    g_test_thread = 0;
  }
};

// A failed upload never leaves the server a body that looks whole: what
// arrived is the start of the right body, never padded, and falls short of
// the announced length, so it ends before the closing delimiter.
TEST_P(StreamedPostFault, FailsAndTheServerHasNoWholeBody) {
  const Outcome out = PostFile(path_);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.code, 0);
  if (!GetParam().connects) {
    EXPECT_FALSE(out.request.connected);
    return;
  }
  ASSERT_TRUE(out.request.connected);
  EXPECT_FALSE(out.request.whole);
  const std::string expected = ExpectedBody(out.request, path_, file_);
  EXPECT_EQ(out.request.content_length, expected.size());
  EXPECT_LT(out.request.body.size(), expected.size());
  EXPECT_TRUE(expected.compare(0, out.request.body.size(), out.request.body) == 0);
}

void* const kRead = reinterpret_cast<void*>(&FailingReadFile);
void* const kWrite = reinterpret_cast<void*>(&FailingWrite);
void* const kClosingWrite = reinterpret_cast<void*>(&FailingClosingWrite);
void* const kMalloc = reinterpret_cast<void*>(&FailingMalloc);
void* const kAddHeaders = reinterpret_cast<void*>(&FailingAddHeaders);

INSTANTIATE_TEST_SUITE_P(
    Table, StreamedPostFault,
    ::testing::Values(
        FaultRow{"first_read", "kernel32.dll", "ReadFile", kRead, 1, true},
        FaultRow{"read_mid_file", "kernel32.dll", "ReadFile", kRead, 3, true},
        FaultRow{"write_of_the_head", "wininet.dll", "InternetWriteFile", kWrite, 1, true},
        FaultRow{"write_mid_file", "wininet.dll", "InternetWriteFile", kWrite, 4, true},
        FaultRow{"write_of_the_closing", "wininet.dll", "InternetWriteFile", kClosingWrite, 0,
                 true},
        FaultRow{"no_memory_for_a_piece", "msvcrt.dll", "malloc", kMalloc, 0, false},
        // Never sent without its Authorization.
        FaultRow{"header_block_refused", "wininet.dll", "HttpAddRequestHeadersW", kAddHeaders, 1,
                 false}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reporter

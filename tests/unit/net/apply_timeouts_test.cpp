/*
 * Checks the bytes WriteStandardError puts out and the warnings ApplyTimeouts prints when WinINet
 * refuses or takes its options. Output is caught by pointing the process's standard error at a
 * file, running one action and comparing the file's raw content. Requests are opened but not sent,
 * so no server is needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/multipart_upload.h"
#include "net/standard_error.h"
#include "platform/unique_handle.h"
#include "temp_dir.h"

namespace reporter {
namespace {

// Runs `action` with standard error going to a file and returns what it wrote.
template <typename Action>
std::string CaptureStandardError(Action action) {
  test::TempDir dir;
  const std::wstring path = dir.Sub(L"stderr.bin");
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  // SetStdHandle acts on the whole process, so the old handle is kept and put back as soon as the
  // action returns.
  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, file);
  action();
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::CloseHandle(file);
  return test::ReadTestFile(path);
}

// On Windows wchar_t has two bytes, low byte first, so \x00fc and \n give FC 00 0A 00: no byte
// order mark, and no carriage return added.
std::string Utf16Bytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

TEST(WriteStandardError, FileGetsTheUtf16Bytes) {
  const std::string written = CaptureStandardError([] {
    WriteStandardError(L"Could not unset send timeout, continuing...\n");
    WriteStandardError(L"\x00fc\n");
  });
  EXPECT_EQ(written, Utf16Bytes(L"Could not unset send timeout, continuing...\n\x00fc\n"));
}

TEST(ApplyTimeouts, RefusedOptionsPrintBothWarnings) {
  // A handle value that was never opened: Windows refuses every option on it.
  const HINTERNET bogus = reinterpret_cast<HINTERNET>(static_cast<uintptr_t>(0x7fff0bad));
  DWORD probe = 1000;
  // Tries the option directly first: where even this handle is accepted, there is no refusal for
  // ApplyTimeouts to report.
  if (::InternetSetOptionW(bogus, INTERNET_OPTION_SEND_TIMEOUT, &probe, sizeof(probe))) {
    GTEST_SKIP() << "the platform accepts timeouts on any handle (tests/wine-gaps.md)";
  }
  const std::string written = CaptureStandardError([&] { ApplyTimeouts(bogus, 2000); });
  // The second line shows that a refused send time-out does not keep the receive time-out from
  // being tried.
  EXPECT_EQ(written, Utf16Bytes(L"Could not unset send timeout, continuing...\n"
                                L"Could not unset receive timeout, continuing...\n"));
}

TEST(ApplyTimeouts, AcceptedOptionsPrintNothing) {
  UniqueInternetHandle root(::InternetOpenW(L"test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  ASSERT_TRUE(root);
  // For HTTP this call only notes host and port; a connection is made when a request is sent. The
  // three wrappers are destroyed in reverse order, so each child handle closes before its parent.
  UniqueInternetHandle connection(::InternetConnectW(root.get(), L"127.0.0.1", 9, nullptr, nullptr,
                                                     INTERNET_SERVICE_HTTP, 0, 0));
  ASSERT_TRUE(connection);
  UniqueInternetHandle request(::HttpOpenRequestW(connection.get(), L"GET", L"/", nullptr, nullptr,
                                                  nullptr, INTERNET_FLAG_NO_COOKIES, 0));
  ASSERT_TRUE(request);
  EXPECT_EQ(CaptureStandardError([&] { ApplyTimeouts(request.get(), 1234); }), "");
}

}  // namespace
}  // namespace reporter

/*
 * Points the process-wide standard error handle at a file in a temporary folder for the length of
 * one call, then reads that file back as raw bytes.
 */
#include "standard_error_capture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace reporter::test {

std::string CaptureStandardError(const std::function<void()>& action) {
  TempDir dir;
  const std::wstring path = dir.Sub(L"stderr.bin");
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, file);
  action();
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::CloseHandle(file);
  // The result is read before dir goes out of scope and deletes the file.
  return ReadTestFile(path);
}

std::string Utf16Bytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

}  // namespace reporter::test

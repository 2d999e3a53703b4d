/*
 * Gives a test a folder of its own and small file helpers that call Win32 directly. The
 * constructor creates the folder and the destructor passes it to RemoveTree. That works depth
 * first, because RemoveDirectoryW refuses a folder that still has entries.
 */
#include "temp_dir.h"

#include <windows.h>

#include <atomic>

namespace reporter::test {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  wchar_t base[MAX_PATH + 1] = {};
  DWORD n = ::GetTempPathW(MAX_PATH, base);
  std::wstring root(base, n);
  if (!root.empty() && root.back() != L'\\') root.push_back(L'\\');
  // CreateDirectoryW fails on a name that already exists, so leaving the loop means this object
  // made the folder. Each retry takes a new counter value.
  for (;;) {
    path_ = root + L"zr-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(::GetTickCount()) + L"-" + std::to_wstring(counter++);
    if (::CreateDirectoryW(path_.c_str(), nullptr)) break;
  }
}

TempDir::~TempDir() { RemoveTree(path_); }

std::wstring TempDir::Sub(const std::wstring& name) const { return path_ + L"\\" + name; }

bool WriteTestFile(const std::wstring& path, const std::string& bytes) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // With no bytes WriteFile is skipped and written stays 0, which equals the size, so creating an
  // empty file counts as success.
  BOOL ok = bytes.empty() || ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()),
                                         &written, nullptr);
  ::CloseHandle(h);
  return ok && written == bytes.size();
}

std::string ReadTestFile(const std::wstring& path) {
  // Sharing for writing lets a file be read while another handle is still open to write it.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::string();
  std::string out;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(h, buffer, sizeof(buffer), &got, nullptr) && got > 0) out.append(buffer, got);
  ::CloseHandle(h);
  return out;
}

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void RemoveTree(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::DeleteFileW(path.c_str());
    return;
  }
  // A junction or directory link is not entered; only the link itself is removed, so the contents
  // of its target survive.
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
      } while (::FindNextFileW(find, &data));
      ::FindClose(find);
    }
  }
  ::RemoveDirectoryW(path.c_str());
}

}  // namespace reporter::test

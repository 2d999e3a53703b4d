// Registry pieces for tests: a throwaway key per test, and the lock that
// serialises the test programs which touch the program's fixed keys.
#pragma once

#include <windows.h>

#include <string>

#include "platform/unique_handle.h"

namespace reporter::test {

// HKEY_CURRENT_USER\Software\ZarnReporterTests\<unique name>, created empty
// and removed with everything below it when the test ends.
class ThrowawayKey {
 public:
  ThrowawayKey();
  ~ThrowawayKey();
  ThrowawayKey(const ThrowawayKey&) = delete;
  ThrowawayKey& operator=(const ThrowawayKey&) = delete;

  // The path below HKEY_CURRENT_USER.
  const std::wstring& path() const { return path_; }
  HKEY key() const { return key_.get(); }
  std::wstring Sub(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
  UniqueRegistryHandle key_;
};

// Held while a test reads or writes keys that every test program shares
// (SOFTWARE\ZarnBrowserPID, SOFTWARE\ZarnBrowser, the network adapters'
// class key). A named mutex, so it spans all programs of the Wine prefix.
class RegistryTestLock {
 public:
  RegistryTestLock();
  ~RegistryTestLock();
  RegistryTestLock(const RegistryTestLock&) = delete;
  RegistryTestLock& operator=(const RegistryTestLock&) = delete;

 private:
  UniqueKernelHandle mutex_;
};

// Test-side registry helpers that do not go through the code under test.
// They work in the view the browser writes (kBrowserKeysView), as the
// browser whose values the program reads.
bool SetRegistryValue(HKEY root, const std::wstring& path, const wchar_t* name, DWORD type,
                      const void* data, DWORD bytes);
bool SetRegistryString(HKEY root, const std::wstring& path, const wchar_t* name,
                       const std::wstring& text, DWORD type = REG_SZ);
bool RegistryKeyExists(HKEY root, const std::wstring& path);
void DeleteRegistryTree(HKEY root, const std::wstring& path);

}  // namespace reporter::test

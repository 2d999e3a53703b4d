/*
 * Gives each test a registry key of its own and lets test programs take turns on shared keys.
 * ThrowawayKey creates its key on construction and removes it through DeleteRegistryTree, while
 * RegistryTestLock holds a named mutex for its lifetime. The free functions open and close the key
 * on every call.
 */
#include "registry_fixture.h"

#include "platform/registry_key.h"
#include "test_process.h"

namespace reporter::test {

ThrowawayKey::ThrowawayKey()
    : path_(L"Software\\ZarnReporterTests\\" + UniqueObjectName(L"key")) {
  HKEY raw = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &raw, nullptr) == ERROR_SUCCESS) {
    key_.reset(raw);
  }
}

ThrowawayKey::~ThrowawayKey() {
  // Closed before the deletion, because a deleted key lingers until its last handle is closed.
  key_.reset();
  DeleteRegistryTree(HKEY_CURRENT_USER, path_);
  // Goes only once no other test's key is left below it.
  ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\ZarnReporterTests");
}

RegistryTestLock::RegistryTestLock()
    : mutex_(::CreateMutexW(nullptr, FALSE, L"zr-registry-tests")) {
  // A holder that died leaves the mutex abandoned, which still hands it over.
  if (mutex_) ::WaitForSingleObject(mutex_.get(), INFINITE);
}

// A mutex belongs to the thread that waited for it, so the lock must be destroyed on the thread
// that made it.
RegistryTestLock::~RegistryTestLock() {
  if (mutex_) ::ReleaseMutex(mutex_.get());
}

bool SetRegistryValue(HKEY root, const std::wstring& path, const wchar_t* name, DWORD type,
                      const void* data, DWORD bytes) {
  HKEY raw = nullptr;
  if (::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | kBrowserKeysView,
                        nullptr, &raw, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  UniqueRegistryHandle key(raw);
  return ::RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), bytes) ==
         ERROR_SUCCESS;
}

bool SetRegistryString(HKEY root, const std::wstring& path, const wchar_t* name,
                       const std::wstring& text, DWORD type) {
  // The size is in bytes and counts the closing null: "ab" is stored as 6.
  return SetRegistryValue(root, path, name, type, text.c_str(),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

bool RegistryKeyExists(HKEY root, const std::wstring& path) {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | kBrowserKeysView, &raw) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(raw);
  return true;
}

// RegDeleteTreeW with a null subkey empties the key but leaves it standing, so a second call
// removes the key itself. A missing key is passed over silently.
void DeleteRegistryTree(HKEY root, const std::wstring& path) {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS | kBrowserKeysView, &raw) ==
      ERROR_SUCCESS) {
    ::RegDeleteTreeW(raw, nullptr);
    ::RegCloseKey(raw);
  }
  ::RegDeleteKeyExW(root, path.c_str(), kBrowserKeysView, 0);
}

}  // namespace reporter::test

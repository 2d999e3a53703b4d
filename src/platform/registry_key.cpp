/*
 * Opens registry keys, reads strings from them and removes values or whole subtrees. A key
 * remembers the 32-bit or 64-bit view it was opened with, and subkey removal passes that view on,
 * so the probe and the deletion look at the same tree. Tree removal recurses by full path from the
 * root and works from the leaves upwards, because Windows does not delete a key that has subkeys.
 * Results are Windows status codes, and exceptions from string allocation are turned into one.
 */
#include "platform/registry_key.h"

#include <cwchar>
#include <exception>
#include <utility>

#include "platform/unique_handle.h"

namespace reporter {
namespace {

constexpr REGSAM kViewBits = KEY_WOW64_64KEY | KEY_WOW64_32KEY;  // 0x300
// Any one of these bits makes the constructor create a missing key; KEY_WRITE contains the first
// two.
constexpr REGSAM kCreatingRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;
constexpr DWORD kQueryBytes = 2048;
constexpr DWORD kExpandUnits = 1024;
constexpr DWORD kSubkeyNameUnits = 260;

LONG RemoveKeyTreeUnguarded(HKEY root, const std::wstring& path, REGSAM view_bits) {
  // A key without subkeys goes at once; only when this fails is the tree walked.
  if (RemoveKeyEntry(root, path, view_bits) == ERROR_SUCCESS) return ERROR_SUCCESS;

  HKEY raw = nullptr;
  LONG status = ::RegOpenKeyExW(root, path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | view_bits, &raw);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  UniqueRegistryHandle key(raw);

  std::wstring base = path;
  // Child paths are joined to this: "A\B" becomes "A\B\", and subkey "C" is then removed as
  // "A\B\C".
  if (!base.empty() && base.back() != L'\\') base.push_back(L'\\');
  for (;;) {
    // Index 0 every time: each pass deletes the subkey that stood there.
    wchar_t name[kSubkeyNameUnits];
    DWORD units = kSubkeyNameUnits;
    if (::RegEnumKeyExW(key.get(), 0, name, &units, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    // A subkey that will not go ends the loop instead of being read again.
    if (RemoveKeyTreeUnguarded(root, base + std::wstring(name, units), view_bits) !=
        ERROR_SUCCESS) {
      break;
    }
  }
  // Closed before the deletion, since a deleted key does not go away while a handle to it is open.
  key.reset();
  // This decides the result: if the loop ended early and subkeys remain, the deletion fails and
  // its status is returned.
  return RemoveKeyEntry(root, path, view_bits);
}

}  // namespace

RegistryKey::RegistryKey(HKEY root, const wchar_t* subkey, REGSAM access) {
  if (!root) {
    view_bits_ = access & kViewBits;
    return;
  }
  HKEY key = nullptr;
  LONG status;
  if (access & kCreatingRights) {
    status = ::RegCreateKeyExW(root, subkey, 0, nullptr, 0, access, nullptr, &key, nullptr);
  } else {
    status = ::RegOpenKeyExW(root, subkey, 0, access, &key);
  }
  if (status == ERROR_SUCCESS) {
    key_.reset(key);
    view_bits_ = access & kViewBits;
  }
}

RegistryKey::~RegistryKey() = default;

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : key_(std::move(other.key_)), view_bits_(std::exchange(other.view_bits_, 0)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    // The key and its view travel together, and the source is left closed with no view bits.
    key_ = std::move(other.key_);
    view_bits_ = std::exchange(other.view_bits_, 0);
  }
  return *this;
}

void RegistryKey::Close() {
  key_.reset();
  view_bits_ = 0;
}

LONG RegistryKey::ReadString(const wchar_t* value_name, std::wstring* out) const {
  // One zero unit past the 2048 queried bytes: data without a terminator
  // still end before the buffer does when handed to the expansion.
  wchar_t data[kQueryBytes / sizeof(wchar_t) + 1] = {};
  DWORD type = REG_SZ;
  // 2048 bytes are 1024 UTF-16 units. Longer data make the query fail, and that status is
  // returned, not a cut string.
  DWORD size = kQueryBytes;
  LONG status = ::RegQueryValueExW(key_.get(), value_name, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data), &size);
  if (status != ERROR_SUCCESS) return status;
  if (size > kQueryBytes) size = kQueryBytes;
  try {
    if (type == REG_SZ) {
      // An odd byte is dropped: 7 bytes give 3 units. The text ends at the first NUL, or after
      // those units if there is none.
      const size_t units = size / sizeof(wchar_t);
      if (out) out->assign(data, ::wcsnlen(data, units));
      return ERROR_SUCCESS;
    }
    if (type == REG_EXPAND_SZ) {
      wchar_t expanded[kExpandUnits];
      DWORD needed = ::ExpandEnvironmentStringsW(data, expanded, kExpandUnits);
      // The count includes the terminator, so 1024 still fits; a larger one means the buffer was
      // too small.
      if (needed == 0 || needed > kExpandUnits) return ERROR_MORE_DATA;
      if (out) out->assign(expanded, ::wcsnlen(expanded, needed));
      return ERROR_SUCCESS;
    }
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The value exists but is neither of the two string types.
  return ERROR_CANTREAD;
}

LONG RegistryKey::RemoveValue(const wchar_t* value_name) const {
  return ::RegDeleteValueW(key_.get(), value_name);
}

LONG RegistryKey::RemoveSubkey(const wchar_t* name) const {
  HKEY probe = nullptr;
  // RemoveKeyTree reports success for a missing key, so this probe is what lets the caller learn
  // that the subkey was not there.
  LONG status = ::RegOpenKeyExW(key_.get(), name, 0, READ_CONTROL | view_bits_, &probe);
  if (status != ERROR_SUCCESS) return status;
  ::RegCloseKey(probe);
  return RemoveKeyTree(key_.get(), name ? name : L"", view_bits_);
}

LONG RemoveKeyTree(HKEY root, std::wstring_view path, REGSAM view_bits) {
  try {
    // Copying the path and building child paths can both throw, so both happen inside the try.
    return RemoveKeyTreeUnguarded(root, std::wstring(path), view_bits);
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG RemoveKeyEntry(HKEY root, const std::wstring& path, REGSAM view_bits) {
  RegDeleteKeyExFunction delete_key_ex = nullptr;
  if (HMODULE advapi = ::GetModuleHandleA("advapi32.dll")) {
    delete_key_ex = reinterpret_cast<RegDeleteKeyExFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(advapi, "RegDeleteKeyExW")));
  }
  return RemoveKeyEntryWith(delete_key_ex, root, path, view_bits);
}

LONG RemoveKeyEntryWith(RegDeleteKeyExFunction delete_key_ex, HKEY root,
                        const std::wstring& path, REGSAM view_bits) {
  if (delete_key_ex) return delete_key_ex(root, path.c_str(), view_bits, 0);
  // The view bits are dropped here, because this function has no parameter for them.
  return ::RegDeleteKeyW(root, path.c_str());
}

}  // namespace reporter

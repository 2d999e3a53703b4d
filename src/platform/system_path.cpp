#include "platform/system_path.h"

#include <windows.h>

#include <exception>

namespace reporter {
namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";

// The longest text the system's path strings can hold. A longer one must
// never reach it: Wine cuts it to its length modulo 32,768 units, which can
// name a folder far up the tree.
constexpr size_t kLongestSystemPath = 32767;

bool StartsWith(std::wstring_view text, std::wstring_view head) {
  return text.substr(0, head.size()) == head;
}

// The full path as the system would make it of `path` (current folder, "."
// and "..", separators, trailing dots and spaces of the last name); empty
// when it cannot.
std::wstring FullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD size = static_cast<DWORD>(full.size());
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
    if (length == 0) return std::wstring();
    if (length < size) {
      full.resize(length);
      return full;
    }
    full.assign(length, L'\0');  // the length asked for includes the terminator
  }
  return std::wstring();
}

}  // namespace

SystemPath::SystemPath(std::wstring_view path) noexcept {
  try {
    const size_t nul = path.find(L'\0');
    text_.assign(nul == std::wstring_view::npos ? path : path.substr(0, nul));
    // Already in a form the system takes as it stands.
    if (!StartsWith(text_, kLongPrefix) && !StartsWith(text_, kDevicePrefix)) {
      std::wstring full = FullPath(text_);
      if (full.size() < kClassicPathLimit) return;
      if (StartsWith(full, kLongPrefix) || StartsWith(full, kDevicePrefix)) {
        text_.swap(full);
      } else if (full.size() > 2 && IsPathSeparator(full[0]) && IsPathSeparator(full[1])) {
        text_.assign(kLongUncPrefix);
        text_.append(full, 2, std::wstring::npos);
      } else if (DriveColonPosition(full) == 1) {
        text_.assign(kLongPrefix);
        text_ += full;
      }
    }
    if (text_.size() > kLongestSystemPath) text_.clear();
  } catch (const std::exception&) {
    text_.clear();
  }
}

}  // namespace reporter

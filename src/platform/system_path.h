// The text a path is handed to the system in. A path whose full form is
// short enough for every file function goes as it is; a longer one goes as
// its full path in the "\\?\" form ("\\?\UNC\" for a UNC path), which the
// file functions take up to 32,767 units, so whatever the program creates
// at any length it can also remove. Only calls to the system see that form:
// names, and texts that go on the wire, keep the path as the program knows it.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_path.h"

namespace reporter {

// From this length on the classic form may fail: a folder must leave room
// for a short name inside it, so CreateDirectoryW refuses 248 units.
constexpr size_t kClassicPathLimit = 248;

class SystemPath {
 public:
  // The text is cut at its first NUL unit, as the system would read it.
  explicit SystemPath(std::wstring_view path) noexcept;
  explicit SystemPath(const FilePath& path) noexcept : SystemPath(std::wstring_view(path.Text())) {}
  SystemPath(const SystemPath&) = delete;
  SystemPath& operator=(const SystemPath&) = delete;

  // Empty, which every file function refuses, when the text could not be
  // made (out of memory) or would be longer than the system takes.
  const wchar_t* c_str() const noexcept { return text_.c_str(); }
  const std::wstring& text() const noexcept { return text_; }

 private:
  std::wstring text_;
};

}  // namespace reporter

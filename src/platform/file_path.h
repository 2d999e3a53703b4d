// A Windows path held as one UTF-16 text. Pure text manipulation: nothing
// here touches the file system. Both "\" and "/" separate components; "\" is
// the only one ever inserted. No normalisation beyond what each operation
// states: case, "." and ".." and the choice of separator pass through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace reporter {

bool IsPathSeparator(wchar_t unit);
// 1 when the text starts with an ASCII letter and a colon, else -1.
int DriveColonPosition(std::wstring_view text);
// True for the empty text and for texts made only of separators.
bool ConsistsOfSeparators(std::wstring_view text);
// "C:\..." (or "C:/...") with an ASCII drive letter, or "\\server\...":
// a path that names the same place wherever the program was started.
bool IsAbsolutePath(std::wstring_view path);
// Equality in which only the drive letters may differ in ASCII case.
bool EqualIgnoringDriveCase(std::wstring_view a, std::wstring_view b);

// A name that stays one entry of its folder: not empty, not "." or "..", no
// separator, drive or stream colon, wildcard, quote, angle bracket, bar or
// control unit.
bool IsPlainFileName(std::wstring_view name);
// The name with every unit that IsPlainFileName refuses replaced by "_", so
// that text from the command line or the registry can go into a file name
// without moving the file out of its folder or turning a removal into a
// wildcard match.
std::wstring ToPlainFileName(std::wstring_view name);

class FilePath {
 public:
  FilePath() = default;
  // Both constructors copy the text and cut it at its first NUL unit.
  FilePath(const wchar_t* text, size_t length);
  explicit FilePath(std::wstring_view text);

  const std::wstring& Text() const { return text_; }
  bool empty() const { return text_.empty(); }

  FilePath Parent() const;
  FilePath LastComponent() const;
  FilePath Join(std::wstring_view component) const;
  FilePath JoinAscii(std::string_view component) const;
  std::vector<std::wstring> Components() const;
  bool HasParentReference() const;
  void TrimTrailingSeparators();

  bool operator==(const FilePath& other) const { return text_ == other.text_; }
  bool operator!=(const FilePath& other) const { return text_ != other.text_; }

 private:
  std::wstring text_;
};

}  // namespace reporter

/*
 * Takes Windows paths apart and joins them purely as text. Constructors cut the text at its first
 * NUL, and Parent, LastComponent and Join work on a copy whose trailing separators are trimmed
 * first. Parent returns a root or "." unchanged, and that fixed point ends the walk in Components,
 * on which HasParentReference relies.
 */
#include "platform/file_path.h"

#include <algorithm>

#include "platform/text.h"

namespace reporter {
namespace {

// Windows calls stop at the first NUL, so text kept behind it would be checked and compared here
// but not be part of the path they use.
std::wstring_view CutAtNul(std::wstring_view text) {
  size_t nul = text.find(L'\0');
  return nul == std::wstring_view::npos ? text : text.substr(0, nul);
}

// Windows drops trailing dots and spaces from a component, so ".. " and "..." count as well as
// ".."; "a..b" does not.
bool IsParentReferenceComponent(std::wstring_view component) {
  if (component.find(L"..") == std::wstring_view::npos) return false;
  return component.find_first_not_of(L". \n\r\t") == std::wstring_view::npos;
}

bool IsFileNameUnit(wchar_t unit) {
  if (unit < 0x20) return false;
  switch (unit) {
    case L'\\': case L'/': case L':': case L'*': case L'?':
    case L'"': case L'<': case L'>': case L'|':
      return false;
    default:
      return true;
  }
}

}  // namespace

bool IsPathSeparator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

int DriveColonPosition(std::wstring_view text) {
  if (text.size() >= 2 && text[1] == L':' &&
      ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z'))) {
    return 1;
  }
  return -1;
}

bool ConsistsOfSeparators(std::wstring_view text) {
  return std::all_of(text.begin(), text.end(), IsPathSeparator);
}

// "C:a" depends on the drive's current folder and "\a" on the current drive, so both are refused.
bool IsAbsolutePath(std::wstring_view path) {
  if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) {
    const wchar_t drive = path[0];
    return (drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z');
  }
  return path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'\\';
}

bool EqualIgnoringDriveCase(std::wstring_view a, std::wstring_view b) {
  if (DriveColonPosition(a) < 0 || DriveColonPosition(b) < 0) return a == b;
  return EqualIgnoringAsciiCase(a.substr(0, 2), b.substr(0, 2)) && a.substr(2) == b.substr(2);
}

bool IsPlainFileName(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return std::all_of(name.begin(), name.end(), IsFileNameUnit);
}

std::wstring ToPlainFileName(std::wstring_view name) {
  std::wstring out(name);
  for (wchar_t& unit : out) {
    if (!IsFileNameUnit(unit)) unit = L'_';
  }
  return out;
}

// A null pointer gives the empty path, whatever length comes with it.
FilePath::FilePath(const wchar_t* text, size_t length)
    : text_(CutAtNul(std::wstring_view(text, text ? length : 0))) {}

FilePath::FilePath(std::wstring_view text) : text_(CutAtNul(text)) {}

// The first unit after any drive is never cut, so "\" and "C:\" stay whole. Exactly two separators
// there also stay ("\\"), but three become one: cutting the third sets last_cut to start + 2,
// which lets the second go too. "a\" becomes "a".
void FilePath::TrimTrailingSeparators() {
  const size_t start = static_cast<size_t>(DriveColonPosition(text_) + 2);
  size_t last_cut = 0;  // 0: none yet (a real cut position is always > start)
  for (size_t pos = text_.size(); pos > start && IsPathSeparator(text_[pos - 1]); --pos) {
    // A pair of separators at the very start, or right after the drive, is a
    // root of its own and survives; anything longer collapses to one.
    if (pos != start + 1 || last_cut == start + 2 || !IsPathSeparator(text_[start - 1])) {
      text_.resize(pos - 1);
      last_cut = pos;
    }
  }
}

// With d at -1 or 1, the same offsets serve paths without and with a drive: "C:\a" gives "C:\",
// "\\server" gives "\\", "C:a" gives "C:" and "a" gives ".".
FilePath FilePath::Parent() const {
  FilePath result(*this);
  result.TrimTrailingSeparators();
  std::wstring& t = result.text_;
  const int d = DriveColonPosition(t);
  size_t s = t.find_last_of(L"\\/");
  if (s == std::wstring::npos) {
    t.resize(static_cast<size_t>(d + 1));
  } else if (static_cast<int>(s) == d + 1) {
    t.resize(static_cast<size_t>(d + 2));
  } else if (static_cast<int>(s) == d + 2 && IsPathSeparator(t[static_cast<size_t>(d + 1)])) {
    t.resize(static_cast<size_t>(d + 3));
  } else if (s != 0) {
    t.resize(s);
  }
  result.TrimTrailingSeparators();
  if (t.empty()) t = L".";
  return result;
}

// The drive goes first, so "C:a" gives "a" and "C:" the empty path. A root keeps its separators:
// "C:\" gives "\".
FilePath FilePath::LastComponent() const {
  FilePath result(*this);
  result.TrimTrailingSeparators();
  std::wstring& t = result.text_;
  if (DriveColonPosition(t) >= 0) t.erase(0, 2);
  size_t s = t.find_last_of(L"\\/");
  if (s != std::wstring::npos && s + 1 != t.size()) t.erase(0, s + 1);
  return result;
}

FilePath FilePath::Join(std::wstring_view component) const {
  component = CutAtNul(component);
  if (text_ == L".") return FilePath(component);
  FilePath result(*this);
  result.TrimTrailingSeparators();
  std::wstring& t = result.text_;
  // No separator follows a bare drive: "C:" joined with "a" stays the drive-relative "C:a", since
  // "C:\a" would name another place.
  if (!component.empty() && !t.empty() && !IsPathSeparator(t.back()) &&
      static_cast<int>(t.size()) != DriveColonPosition(t) + 1) {
    t.push_back(L'\\');
  }
  t.append(component);
  return result;
}

FilePath FilePath::JoinAscii(std::string_view component) const {
  std::wstring wide(component.begin(), component.end());
  // Where char is signed, the plain widening above turns byte 0xE9 into 0xFFE9; going through
  // unsigned char makes it 0x00E9.
  for (size_t i = 0; i < component.size(); ++i) {
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(component[i]));
  }
  return Join(wide);
}

// Collects names from the last to the first, then reverses them: "C:\a\b" gives "C:", "\", "a",
// "b". The "." that ends a relative path's walk is left out.
std::vector<std::wstring> FilePath::Components() const {
  std::vector<std::wstring> parts;
  if (text_.empty()) return parts;
  FilePath cur(*this);
  for (FilePath parent = cur.Parent(); !EqualIgnoringDriveCase(cur.text_, parent.text_);
       parent = cur.Parent()) {
    FilePath base = cur.LastComponent();
    // For "\\\" the parent is "\", so the root would otherwise be listed here and again after the
    // loop.
    if (!ConsistsOfSeparators(base.text_)) parts.push_back(base.text_);
    cur = parent;
  }
  FilePath base = cur.LastComponent();
  if (!base.text_.empty() && base.text_ != L".") parts.push_back(base.text_);
  FilePath parent = cur.Parent();
  if (DriveColonPosition(parent.text_) >= 0) parts.push_back(parent.text_.substr(0, 2));
  std::reverse(parts.begin(), parts.end());
  return parts;
}

// Checking by component also finds the reference in "C:..\a", where no separator precedes it.
bool FilePath::HasParentReference() const {
  for (const std::wstring& part : Components()) {
    if (IsParentReferenceComponent(part)) return true;
  }
  return false;
}

}  // namespace reporter

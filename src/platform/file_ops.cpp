#include "platform/file_ops.h"

#include <cwchar>
#include <exception>

#include "platform/handle_verifier.h"
#include "platform/system_path.h"

namespace reporter {
namespace {

// A copy refuses paths this long: the checks that keep copies off the files
// a job was given read the names in the classic form only.
constexpr size_t kMaxCopyPathUnits = MAX_PATH;

// Whole files are read in pieces so that one call never asks for more than
// the platform may want to lock at once.
constexpr DWORD kReadPiece = 16u << 20;

bool HasWildcard(const std::wstring& text) {
  return text.find_first_of(L"*?") != std::wstring::npos;
}

bool IsDirectory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool IsReparsePoint(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool IsReadOnly(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_READONLY) != 0; }

}  // namespace

bool RemovePath(const FilePath& path, bool recursive) {
  if (path.empty()) return true;

  FilePath last = path.LastComponent();
  if (HasWildcard(last.Text())) return RemoveMatching(path.Parent(), last.Text(), recursive);

  // Whatever length the program could create a path at, it can remove it.
  const SystemPath system(path);
  const wchar_t* text = system.c_str();
  DWORD attributes = ::GetFileAttributesW(text);
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (IsReadOnly(attributes) &&
      !::SetFileAttributesW(text, attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return false;
  }
  if (!IsDirectory(attributes)) return ::DeleteFileW(text) != FALSE;
  // A junction or directory link goes as a link; its target is not entered.
  if (recursive && !IsReparsePoint(attributes) && !RemoveMatching(path, L"*", true)) {
    return false;
  }
  return ::RemoveDirectoryW(text) != FALSE;
}

bool RemoveMatching(const FilePath& directory, const std::wstring& pattern, bool recursive) {
  DirectoryWalker walker(directory, pattern);
  for (FilePath entry = walker.NextEntry(); !entry.empty(); entry = walker.NextEntry()) {
    const DWORD attributes = walker.EntryInfo().dwFileAttributes;
    const SystemPath system(entry);
    const wchar_t* text = system.c_str();
    const bool directory_entry = IsDirectory(attributes);
    if (IsReadOnly(attributes) && (recursive || !directory_entry)) {
      // Ignored on failure: the removal below decides.
      ::SetFileAttributesW(text, attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (directory_entry) {
      if (!recursive) continue;
      if (!IsReparsePoint(attributes) && !RemoveMatching(entry, pattern, true)) return false;
      if (!::RemoveDirectoryW(text)) return false;
      continue;
    }
    if (!::DeleteFileW(text)) return false;
  }
  return true;
}

bool EntryExists(const FilePath& path) {
  return ::GetFileAttributesW(SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int32_t WriteNewFile(const FilePath& path, const void* bytes, int32_t count) {
  // A negative count or a missing buffer would make WriteFile read memory
  // that is not there.
  if (count < 0 || (count > 0 && bytes == nullptr)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  OwnedHandle file;
  file.Take(::CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                          nullptr));
  if (!file.valid()) return -1;
  DWORD written = 0;
  if (!::WriteFile(file.get(), bytes, static_cast<DWORD>(count), &written, nullptr)) return -1;
  if (written != static_cast<DWORD>(count)) return -1;
  return count;
}

bool DuplicateFile(const FilePath& source, const FilePath& destination) {
  if (source.HasParentReference() || destination.HasParentReference()) return false;
  if (source.Text().size() >= kMaxCopyPathUnits ||
      destination.Text().size() >= kMaxCopyPathUnits) {
    return false;
  }
  const SystemPath system_target(destination);
  const wchar_t* target = system_target.c_str();
  if (!::CopyFileW(SystemPath(source).c_str(), target, FALSE)) return false;
  DWORD attributes = ::GetFileAttributesW(target);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (IsReadOnly(attributes)) ::SetFileAttributesW(target, attributes & ~FILE_ATTRIBUTE_READONLY);
  return true;
}

bool LoadFileBytes(const std::wstring& path, std::string* buffer, size_t headroom) {
  UniqueFileHandle file(::CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size)) return false;
  if (size.QuadPart < 0 || size.QuadPart > 0xFFFFFFFFll) return false;
  const uint64_t length = static_cast<uint64_t>(size.QuadPart);
  const size_t start = buffer->size();
  const uint64_t total = static_cast<uint64_t>(start) + length + headroom;
  if (total > buffer->max_size()) return false;
  try {
    buffer->reserve(static_cast<size_t>(total));
    buffer->resize(start + static_cast<size_t>(length));
  } catch (const std::exception&) {
    buffer->resize(start);
    return false;
  }
  char* out = &(*buffer)[0] + start;
  uint64_t done = 0;
  while (done < length) {
    const uint64_t left = length - done;
    const DWORD want = left > kReadPiece ? kReadPiece : static_cast<DWORD>(left);
    DWORD got = 0;
    // A file cut short by another process while it is read is a failure,
    // not a body padded with zeros.
    if (!::ReadFile(file.get(), out + done, want, &got, nullptr) || got == 0) {
      buffer->resize(start);
      return false;
    }
    done += got;
  }
  return true;
}

DirectoryWalker::DirectoryWalker(const FilePath& root, const std::wstring& pattern)
    : root_(root), pattern_(pattern), release_(VersionClass::kPreXP), release_given_(false) {}

DirectoryWalker::DirectoryWalker(const FilePath& root, const std::wstring& pattern,
                                 VersionClass release)
    : root_(root), pattern_(pattern), release_(release), release_given_(true) {}

FilePath DirectoryWalker::NextEntry() {
  for (;;) {
    if (state_ == State::kDone) return FilePath();
    if (state_ == State::kNotStarted) {
      const SystemPath search(
          root_.Join(pattern_.empty() ? std::wstring_view(L"*") : pattern_));
      VersionClass release = release_given_ ? release_ : WindowsRelease::Current().ReleaseClass();
      if (release >= VersionClass::kWin7) {
        search_.reset(::FindFirstFileExW(search.c_str(), FindExInfoBasic, &find_data_,
                                         FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH));
      } else {
        search_.reset(::FindFirstFileW(search.c_str(), &find_data_));
      }
      state_ = State::kListing;
    } else if (search_.valid() && !::FindNextFileW(search_.get(), &find_data_)) {
      search_.reset();
    }
    if (!search_.valid()) {
      state_ = State::kDone;
      return FilePath();
    }
    const size_t length = ::wcsnlen(find_data_.cFileName, MAX_PATH);
    FilePath name(find_data_.cFileName, length);
    if (IsDotEntry(name)) continue;
    return root_.Join(name.Text());
  }
}

WIN32_FIND_DATAW DirectoryWalker::EntryInfo() const {
  if (!search_.valid()) return WIN32_FIND_DATAW{};
  return find_data_;
}

bool DirectoryWalker::IsDotEntry(const FilePath& name) {
  const std::wstring& last = name.LastComponent().Text();
  return last == L"." || last == L"..";
}

}  // namespace reporter

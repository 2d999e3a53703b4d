#include "platform/file_ops.h"

#include <utility>

#include "platform/directory_walker.h"
#include "platform/handle_verifier.h"
#include "platform/system_path.h"

namespace reporter {
namespace {

// A copy refuses paths this long: the checks that keep copies off the files
// a job was given read the names in the classic form only.
constexpr size_t kMaxCopyPathUnits = MAX_PATH;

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

bool FolderExists(const FilePath& path) {
  const DWORD attributes = ::GetFileAttributesW(SystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileExists(const FilePath& path) {
  const DWORD attributes = ::GetFileAttributesW(SystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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
  const bool existed = ::GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES;
  if (!::CopyFileW(SystemPath(source).c_str(), target, FALSE)) {
    // A copy cut short (a full disk, a read error) would pass for the whole
    // file. Only a file this copy made goes: a failed copy may also be one
    // onto its own source.
    const DWORD error = ::GetLastError();
    if (!existed) ::DeleteFileW(target);
    ::SetLastError(error);
    return false;
  }
  DWORD attributes = ::GetFileAttributesW(target);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (IsReadOnly(attributes)) ::SetFileAttributesW(target, attributes & ~FILE_ATTRIBUTE_READONLY);
  return true;
}

bool OpenForReading(const std::wstring& path, UniqueFileHandle* file, uint64_t* size) {
  constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;
  constexpr DWORD kInOrder = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
  UniqueFileHandle opened(::CreateFileW(SystemPath(path).c_str(), GENERIC_READ, kShared, nullptr,
                                        OPEN_EXISTING, kInOrder, nullptr));
  if (!opened) return false;
  uint64_t length = 0;
  if (!CurrentFileSize(opened.get(), &length)) return false;
  *file = std::move(opened);
  *size = length;
  return true;
}

bool ReadExactly(HANDLE file, void* out, DWORD count) {
  char* at = static_cast<char*>(out);
  while (count > 0) {
    DWORD got = 0;
    if (!::ReadFile(file, at, count, &got, nullptr)) return false;
    if (got == 0) {
      ::SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    at += got;
    count -= got;
  }
  return true;
}

bool CurrentFileSize(HANDLE file, uint64_t* size) {
  LARGE_INTEGER length;
  if (!::GetFileSizeEx(file, &length) || length.QuadPart < 0) return false;
  *size = static_cast<uint64_t>(length.QuadPart);
  return true;
}

}  // namespace reporter

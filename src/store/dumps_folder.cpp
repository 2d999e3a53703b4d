/*
 * Finds, creates and removes the folders that hold crash reports. There are two candidate places,
 * one beside the executable and one under the user's local application data, and the path
 * functions only compute them without touching the disk. MakeDumpsFolder reports how many folders
 * it created, and that count is what RemoveMadeDumpsFolders needs to undo no more than that.
 */
#include "store/dumps_folder.h"

#include <windows.h>
#include <shlobj.h>

#include "platform/environment.h"
#include "platform/executable_folder.h"
#include "platform/file_ops.h"
#include "platform/file_path.h"
#include "platform/system_path.h"
#include "platform/text.h"

namespace reporter {
namespace {

constexpr int kRemovalTries = 5;
constexpr DWORD kRemovalPauseMs = 100;
constexpr wchar_t kUserDumpsTail[] = L"\\ZarnBrowser\\Dumps";

bool LocalAppDataFolder(std::wstring* folder) {
  std::wstring value = EnvironmentValue(L"LOCALAPPDATA");
  // A relative path would put reports wherever the run happens to start.
  if (IsAbsolutePath(value)) {
    *folder = std::move(value);
    return true;
  }
  wchar_t* known = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known);
  const bool found = SUCCEEDED(result) && known && IsAbsolutePath(known);
  if (found) folder->assign(known);
  ::CoTaskMemFree(known);
  return found;
}

bool IsFolder(const std::wstring& path) { return FolderExists(FilePath(path)); }

// Creation also fails when the name is taken, so the fallback check accepts an existing folder but
// not a file. Only folders created here raise the count.
bool MakeFolder(const std::wstring& path, int* made) {
  if (::CreateDirectoryW(SystemPath(path).c_str(), nullptr)) {
    ++*made;
    return true;
  }
  return IsFolder(path);
}

// "C:\App\Dumps" gives "C:\App"; a path with no backslash, or only a leading one, gives an empty
// string, which callers take as no parent.
std::wstring ParentFolder(const std::wstring& path) {
  const size_t cut = path.rfind(L'\\');
  return cut == std::wstring::npos || cut == 0 ? std::wstring() : path.substr(0, cut);
}

}  // namespace

bool DumpsFolderPath(std::wstring* path) {
  std::wstring folder;
  if (!ExecutableFolder(&folder, MAX_PATH)) return false;
  *path = folder + L"\\Dumps";
  return true;
}

bool UserDumpsFolderPath(std::wstring* path) {
  std::wstring folder;
  if (!LocalAppDataFolder(&folder)) return false;
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  *path = folder + kUserDumpsTail;
  return true;
}

bool MakeDumpsFolder(const std::wstring& dumps_dir, int* made) {
  int count = 0;
  if (!made) made = &count;
  *made = 0;
  if (MakeFolder(dumps_dir, made)) return true;
  // The user's place may lack its "ZarnBrowser" folder; the first place's
  // parent is the program's own folder, which is there.
  const std::wstring parent = ParentFolder(dumps_dir);
  return !parent.empty() && MakeFolder(parent, made) && MakeFolder(dumps_dir, made);
}

void RemoveMadeDumpsFolders(const std::wstring& dumps_dir, int made) {
  // The system removes a folder only while it is empty.
  if (made < 1 || !::RemoveDirectoryW(SystemPath(dumps_dir).c_str())) return;
  const std::wstring parent = ParentFolder(dumps_dir);
  // A count of 2 arises only when both folders were created. The parent goes second, since it is
  // not empty before.
  if (made >= 2 && !parent.empty()) ::RemoveDirectoryW(SystemPath(parent).c_str());
}

std::vector<std::wstring> ExistingDumpsFolders() {
  std::vector<std::wstring> places;
  std::wstring path;
  if (DumpsFolderPath(&path) && IsFolder(path)) places.push_back(path);
  // Both places are one folder when the executable itself lies in the user's "ZarnBrowser" folder;
  // listing it twice would have callers process it twice.
  if (UserDumpsFolderPath(&path) && IsFolder(path) &&
      (places.empty() || !EqualIgnoringAsciiCase(places.front(), path))) {
    places.push_back(path);
  }
  return places;
}

bool RemoveReportFolder(const std::wstring& report_dir) {
  const FilePath folder(report_dir);
  for (int attempt = 1;; ++attempt) {
    // Five tries with four pauses between them wait about 400 ms in all. The error code must be
    // read before any other system call can replace it.
    if (RemovePath(folder, true)) return true;
    // Only a folder that is held can be let go later; anything else stays.
    if (::GetLastError() != ERROR_SHARING_VIOLATION || attempt == kRemovalTries) return false;
    ::Sleep(kRemovalPauseMs);
  }
}

}  // namespace reporter

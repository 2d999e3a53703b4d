#include "store/dumps_folder.h"

#include <windows.h>

#include "platform/executable_folder.h"
#include "platform/file_ops.h"
#include "platform/file_path.h"

namespace reporter {
namespace {

constexpr int kRemovalTries = 5;
constexpr DWORD kRemovalPauseMs = 100;

}  // namespace

bool DumpsFolderPath(std::wstring* path) {
  std::wstring folder;
  if (!ExecutableFolder(&folder, MAX_PATH)) return false;
  *path = folder + L"\\Dumps";
  return true;
}

bool RemoveReportFolder(const std::wstring& report_dir) {
  const FilePath folder(report_dir);
  for (int attempt = 1;; ++attempt) {
    if (RemovePath(folder, true)) return true;
    // Only a folder that is held can be let go later; anything else stays.
    if (::GetLastError() != ERROR_SHARING_VIOLATION || attempt == kRemovalTries) return false;
    ::Sleep(kRemovalPauseMs);
  }
}

}  // namespace reporter

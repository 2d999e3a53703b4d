#include "jobs/input_files.h"

#include <windows.h>

#include "platform/system_path.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

bool ReadIdentity(const FilePath& path, BY_HANDLE_FILE_INFORMATION* info) {
  if (path.empty()) return false;
  // No access rights asked: the identity can be read even while another
  // process holds the file without sharing. Backup semantics open folders too.
  UniqueFileHandle file(::CreateFileW(SystemPath(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  return ::GetFileInformationByHandle(file.get(), info) != FALSE;
}

}  // namespace

bool IsSameExistingFile(const FilePath& a, const FilePath& b) {
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  if (!ReadIdentity(a, &first) || !ReadIdentity(b, &second)) return false;
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace reporter

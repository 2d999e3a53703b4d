#include "store/report_hold.h"

#include <windows.h>

#include "platform/system_path.h"
#include "store/report_group.h"

namespace reporter {
namespace {

// Another run's bounds may remove an empty folder between its making and
// its opening; it is made again, a few times at most.
constexpr int kFolderHoldTries = 3;

}  // namespace

bool HoldReportGroup(const std::wstring& report_dir, UniqueFileHandle* hold) {
  const std::wstring path = GroupPartName(report_dir, GroupPart::kRunningHold);
  // No sharing at all: a claim of the bounds (a full open with the right
  // to delete) meets a sharing violation for as long as this is open.
  hold->reset(::CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE,
                            nullptr));
  return hold->valid();
}

bool HoldReportFolder(const std::wstring& report_dir, UniqueFileHandle* hold) {
  const SystemPath path(report_dir);
  for (int attempt = 0; attempt < kFolderHoldTries; ++attempt) {
    // A folder that is there already is held all the same.
    ::CreateDirectoryW(path.c_str(), nullptr);
    // Files may be made in it meanwhile; the folder itself cannot be
    // removed or renamed while this is open without FILE_SHARE_DELETE.
    hold->reset(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (hold->valid()) {
      // The open takes a file by that name as readily as a folder.
      BY_HANDLE_FILE_INFORMATION info;
      if (::GetFileInformationByHandle(hold->get(), &info) &&
          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return true;
      }
      hold->reset();
      return false;
    }
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  }
  return false;
}

bool IsReportFolderHeld(const std::wstring& report_dir) {
  UniqueFileHandle probe(::CreateFileW(SystemPath(report_dir).c_str(), DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return !probe && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace reporter

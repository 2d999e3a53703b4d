#include "store/report_hold.h"

#include <windows.h>

#include "platform/system_path.h"
#include "store/report_group.h"

namespace reporter {

bool HoldReportGroup(const std::wstring& report_dir, UniqueFileHandle* hold) {
  const std::wstring path = GroupPartName(report_dir, GroupPart::kRunningHold);
  // No sharing at all: a claim of the bounds (a full open with the right
  // to delete) meets a sharing violation for as long as this is open.
  hold->reset(::CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE,
                            nullptr));
  return hold->valid();
}

}  // namespace reporter

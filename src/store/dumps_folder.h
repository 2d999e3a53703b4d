// "Dumps", the folder beside the executable that holds the crash reports,
// and the removal of a report folder once its report was sent.
#pragma once

#include <string>

namespace reporter {

// The folder's path (it may not exist); false when the executable's own
// path cannot be read whole within the classic 260 units, since a cut path
// would name some other folder. May throw std::bad_alloc.
bool DumpsFolderPath(std::wstring* path);

// Removes a report folder with everything in it (RemovePath). Another
// program that lists the folder at that moment (the bounds of a run beside
// this one) can hold its removal up for a moment, so a refusal is tried
// again a few times before the folder is left, unsent-looking but harmless.
bool RemoveReportFolder(const std::wstring& report_dir);

}  // namespace reporter

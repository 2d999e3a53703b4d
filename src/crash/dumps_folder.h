// "Dumps", the folder beside the executable that holds the crash reports.
#pragma once

#include <string>

namespace reporter {

// The folder's path (it may not exist); false when the executable's own
// path cannot be read whole within the classic 260 units, since a cut path
// would name some other folder. May throw std::bad_alloc.
bool DumpsFolderPath(std::wstring* path);

}  // namespace reporter

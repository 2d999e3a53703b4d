// Whether another process runs as the same user as this one.
#pragma once

#include <windows.h>

namespace reporter {

// True when the token of `process` (opened with PROCESS_QUERY_INFORMATION)
// names the same user as this process's; false when either cannot be read.
bool SameUserAsOurs(HANDLE process);

}  // namespace reporter

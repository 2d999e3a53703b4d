// The browser's registry record of its running processes.
#pragma once

#include <cstdint>
#include <string>

namespace reporter {

// "browser" removes the whole Running key; any other type removes only the
// value "<type>-<pid>".
void ClearRunningRecord(const std::wstring& process_type, int32_t pid);

}  // namespace reporter

// Where this program's own executable lies.
#pragma once

#include <cstddef>
#include <string>

namespace reporter {

// The longest module path the system can report.
constexpr size_t kLongestModulePath = 32768;

// The executable's path up to its last backslash (all of it when there is
// none). False when the path cannot be read whole in fewer than `max_units`
// units, since a cut path would name some other folder.
bool ExecutableFolder(std::wstring* folder, size_t max_units = kLongestModulePath);

}  // namespace reporter

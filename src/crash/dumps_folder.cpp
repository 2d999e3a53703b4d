/*
 * Names the reports folder from the executable's own; on failure the caller's string stays
 * untouched.
 */
#include "crash/dumps_folder.h"

#include <windows.h>

#include "platform/executable_folder.h"

namespace reporter {

bool DumpsFolderPath(std::wstring* path) {
  std::wstring folder;
  if (!ExecutableFolder(&folder, MAX_PATH)) return false;
  *path = folder + L"\\Dumps";
  return true;
}

}  // namespace reporter

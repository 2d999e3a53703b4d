/*
 * Finds the folder of the running executable by growing a buffer until the module path fits, then
 * cutting the file name off; the caller's string changes only on success.
 */
#include "platform/executable_folder.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace reporter {

bool ExecutableFolder(std::wstring* folder, size_t max_units) {
  try {
    std::vector<wchar_t> buffer(std::min<size_t>(MAX_PATH, max_units));
    for (;;) {
      const DWORD size = static_cast<DWORD>(buffer.size());
      const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
      if (length == 0) return false;
      if (length < size) {
        std::wstring path(buffer.data(), length);
        const size_t slash = path.rfind(L'\\');
        if (slash != std::wstring::npos) path.resize(slash);
        folder->swap(path);
        return true;
      }
      // A full buffer holds a cut path: ask again with more room.
      if (size >= max_units) return false;
      // Doubles up to the cap: with max_units 300 the sizes tried are 260 and 300, and a path
      // filling the second fails.
      buffer.resize(std::min<size_t>(size * 2, max_units));
    }
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace reporter

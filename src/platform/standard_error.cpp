/*
 * Tells a console from a file or pipe by asking for the handle's console mode: only a console has
 * one, so a failed GetConsoleMode selects WriteFile.
 */
#include "platform/standard_error.h"

#include <windows.h>

namespace reporter {

void WriteStandardError(std::wstring_view text) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE || text.empty()) return;
  const DWORD units = static_cast<DWORD>(text.size());
  DWORD mode = 0;
  DWORD written = 0;
  if (::GetConsoleMode(err, &mode)) {
    ::WriteConsoleW(err, text.data(), units, &written, nullptr);
  } else {
    ::WriteFile(err, text.data(), units * sizeof(wchar_t), &written, nullptr);
  }
}

}  // namespace reporter

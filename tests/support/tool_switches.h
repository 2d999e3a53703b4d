// The "--NAME=VALUE" switches of the small test programs, after their first
// argument.
#pragma once

#include <cstddef>
#include <cwchar>

// The value of "--NAME=" among argv[2..], or nullptr.
inline const wchar_t* ToolSwitch(int argc, wchar_t** argv, const wchar_t* name) {
  const std::size_t n = std::wcslen(name);
  for (int i = 2; i < argc; ++i) {
    if (std::wcsncmp(argv[i], L"--", 2) == 0 && std::wcsncmp(argv[i] + 2, name, n) == 0 &&
        argv[i][2 + n] == L'=') {
      return argv[i] + 3 + n;
    }
  }
  return nullptr;
}

// Whether the bare "--NAME" is among argv[2..].
inline bool ToolFlag(int argc, wchar_t** argv, const wchar_t* name) {
  for (int i = 2; i < argc; ++i) {
    if (std::wcsncmp(argv[i], L"--", 2) == 0 && std::wcscmp(argv[i] + 2, name) == 0) return true;
  }
  return false;
}

// Replaces an import of the running test program in its import address
// table, so a test can watch the program's own calls of a system function.
#pragma once

namespace reporter::test {

// Points the main module's import of `function` from `dll` at `replacement`;
// false when the program does not import it. The first original is kept.
bool HookImport(const char* dll, const char* function, void* replacement);

// The original address behind a hooked import (null when never hooked).
void* OriginalImport(const char* function);

template <typename Function>
Function CallOriginal(const char* function) {
  return reinterpret_cast<Function>(OriginalImport(function));
}

}  // namespace reporter::test

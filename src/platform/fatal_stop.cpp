#include "platform/fatal_stop.h"

#include <windows.h>
#include <intrin.h>

namespace reporter {

void FatalStop() {
  __debugbreak();
  // Only a debugger that resumes past the breakpoint gets here.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(EXCEPTION_BREAKPOINT));
  for (;;) {
  }
}

}  // namespace reporter

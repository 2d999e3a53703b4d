// Stops through FatalStop under the program's own top-level exception filter,
// so a test can read the exit status that such a stop gives.
#include <windows.h>

#include "app/entry.h"
#include "platform/fatal_stop.h"

int wmain(int, wchar_t**) {
  ::SetUnhandledExceptionFilter(reporter::TopLevelExceptionFilter);
  reporter::FatalStop();
}

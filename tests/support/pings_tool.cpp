// Runs the statistics pings of its own command line with the wait for the
// browser limited by --wait-limit=<ms>, so tests can see the limit end a
// wait without sitting through the program's full minute.
#include <windows.h>

#include <cstdint>
#include <string>

#include "cmdline/command_line.h"
#include "jobs/statistics_pings.h"
#include "platform/text.h"

int wmain(int, wchar_t**) {
  using reporter::CommandLine;
  CommandLine::InitCurrent();
  const CommandLine* command_line = CommandLine::Current();
  if (!command_line) return 2;
  int32_t limit = 0;
  if (!reporter::ParseDecimalInt(command_line->AsciiValue("wait-limit"), limit) || limit < 0) {
    return 3;
  }
  reporter::SendStatisticsPings(*command_line, static_cast<uint32_t>(limit));
  return 0;
}

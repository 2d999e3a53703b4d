// The program's main function: two process settings, the command line, one job.
#pragma once

#include <windows.h>

namespace reporter {

class CommandLine;

// Ends the process on any exception that nothing handled, with the exception
// code as exit status and no system error dialog.
LONG WINAPI TopLevelExceptionFilter(EXCEPTION_POINTERS* info);

// Runs the job that "type" or "sync" chooses and returns the exit code.
int RunDispatch(const CommandLine& command_line) noexcept;

// The whole program: process settings, command line, dispatch.
int RunReporter();

}  // namespace reporter

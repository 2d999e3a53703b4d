// How wide another process's addresses are, and reading its exception
// pointers at that width. A minidump is only usable when the dumping
// process has the target's width: a 32-bit process cannot dump a 64-bit one,
// and a 64-bit process dumping a 32-bit one records the emulation layer, not
// the program.
#pragma once

#include <windows.h>

#include <cstdint>

namespace reporter {

enum class ProcessWidth {
  kUnknown = 0,
  k32 = 32,
  k64 = 64,
};

constexpr ProcessWidth kOwnWidth = sizeof(void*) == 8 ? ProcessWidth::k64 : ProcessWidth::k32;

// The width of `process` (opened with PROCESS_QUERY_INFORMATION or
// PROCESS_QUERY_LIMITED_INFORMATION); kUnknown when the system does not say.
ProcessWidth WidthOfProcess(HANDLE process);

// False only when the target is known to be of the other width.
bool SameWidthAsOurs(ProcessWidth target);

// True when the EXCEPTION_POINTERS at `address` in `process`, laid out at the
// target's `width`, and the exception record and context they point to can
// all be read whole.
bool ExceptionPointersReadable(HANDLE process, ProcessWidth width, uint64_t address);

}  // namespace reporter

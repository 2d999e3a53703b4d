// Minidumps of another process.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstdint>
#include <string>

namespace reporter {

// "Process.dmp": the threads, their stacks and what they point to, and the
// modules, unloaded ones too; what a report needs and small enough to send.
constexpr uint32_t kOrdinaryDumpType = MiniDumpWithUnloadedModules |
                                       MiniDumpWithIndirectlyReferencedMemory |
                                       MiniDumpWithProcessThreadData;
// "-full.dmp", kept beside the report: all of the process's memory and its
// handles as well.
constexpr uint32_t kFullDumpType = MiniDumpWithFullMemory | MiniDumpWithHandleData |
                                   MiniDumpWithUnloadedModules | MiniDumpWithProcessThreadData;
// The values the receiving side reads in a dump's header.
static_assert(kOrdinaryDumpType == 0x160 && kFullDumpType == 0x126);

// Writes a minidump of process `pid` to `path`; the exception record is
// included only when both `tid` and `exception_pointers` (an address in the
// target) are non-zero. A target of the other width (a 64-bit process asked
// of the 32-bit build, or a 32-bit one of the 64-bit build) fails at once,
// before any file is made.
bool WriteMinidump(uint32_t pid, uint32_t dump_type, const std::wstring& path, uint32_t tid,
                   uintptr_t exception_pointers);

}  // namespace reporter

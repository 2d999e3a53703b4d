// Minidumps of another process.
#pragma once

#include <cstdint>
#include <string>

namespace reporter {

constexpr uint32_t kOrdinaryDumpType = 0x160;
constexpr uint32_t kFullDumpType = 0x126;

// Writes a minidump of process `pid` to `path`; the exception record is
// included only when both `tid` and `exception_pointers` are non-zero.
bool WriteMinidump(uint32_t pid, uint32_t dump_type, const std::wstring& path, uint32_t tid,
                   uint32_t exception_pointers);

}  // namespace reporter

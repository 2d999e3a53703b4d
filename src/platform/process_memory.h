// Reading another process's memory: a range is read whole or not at all.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace reporter {

// Copies `size` bytes at `address` in `process` (opened with PROCESS_VM_READ)
// into `out`. False for address 0, for an address this build cannot name
// (above 4 GiB in the 32-bit build) or whose range would wrap, and for a
// read that brings fewer bytes than asked.
bool ReadProcessBytes(HANDLE process, uint64_t address, void* out, size_t size);

}  // namespace reporter

/*
 * Copies memory out of another process and counts a partial read as failure.
 */
#include "platform/process_memory.h"

namespace reporter {

bool ReadProcessBytes(HANDLE process, uint64_t address, void* out, size_t size) {
  // The wrap test subtracts because address + size could itself overflow.
  if (address == 0 || address > UINTPTR_MAX || UINTPTR_MAX - address < size) return false;
  SIZE_T read = 0;
  return ::ReadProcessMemory(process, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), out, size,
                             &read) &&
         read == size;
}

}  // namespace reporter

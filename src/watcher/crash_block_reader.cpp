#include "watcher/crash_block_reader.h"

#include <cstddef>

namespace reporter {
namespace {

bool ReadWhole(HANDLE process, uintptr_t at, void* out, size_t size) {
  SIZE_T read = 0;
  return ::ReadProcessMemory(process, reinterpret_cast<const void*>(at), out, size, &read) && read == size;
}

}  // namespace

uintptr_t BlockAddress(uint64_t carried) {
  return carried > static_cast<uint64_t>(UINTPTR_MAX) ? 0 : static_cast<uintptr_t>(carried);
}

bool ReadBlockFailure(HANDLE process, uint64_t address, uint32_t owner_id, ZarnCrashBlockFailure* out) {
  const uintptr_t at = BlockAddress(address);
  if (at == 0) return false;
  ZarnCrashBlockHeader header{};
  if (!ReadWhole(process, at, &header, sizeof(header))) return false;
  if (header.magic != ZARN_CRASH_BLOCK_MAGIC || header.layout < ZARN_CRASH_BLOCK_LAYOUT ||
      header.size < ZARN_CRASH_BLOCK_SIZE_WITH_FAILURE || header.process_id != owner_id) {
    return false;
  }
  return ReadWhole(process, at + offsetof(ZarnCrashBlock, failure), out, sizeof(*out));
}

bool WriteBlockFailureWord(HANDLE process, uint64_t address, size_t field_offset, uint32_t value) {
  const uintptr_t at = BlockAddress(address);
  if (at == 0 || field_offset + sizeof(value) > sizeof(ZarnCrashBlockFailure)) return false;
  SIZE_T written = 0;
  return ::WriteProcessMemory(process, reinterpret_cast<void*>(at + offsetof(ZarnCrashBlock, failure) + field_offset),
                              &value, sizeof(value), &written) &&
         written == sizeof(value);
}

}  // namespace reporter

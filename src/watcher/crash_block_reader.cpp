/*
 * Copies sections out of another process's crash block and writes single answer words back into
 * it. The two section reads go through CheckedBlock, which accepts the header before anything
 * behind it is copied. HandOverWhole and WriteBlockFailureWord work from the address alone. A
 * failure report calls HandOverWhole before its job starts, and its answer goes back through
 * WriteBlockFailureWord.
 */
#include "watcher/crash_block_reader.h"

#include <cstddef>

#include "platform/process_memory.h"

namespace reporter {
uintptr_t BlockAddress(uint64_t carried) {
  // In a 32-bit build a plain cast would cut 0x100001000 down to 0x1000, a different address; 0 is
  // what the callers test for.
  return carried > static_cast<uint64_t>(UINTPTR_MAX) ? 0 : static_cast<uintptr_t>(carried);
}

namespace {

// The block's address as ours once its header checks out: a block of
// `owner_id`'s, of a layout this program knows, built with at least
// `needed` bytes; 0 otherwise.
uintptr_t CheckedBlock(HANDLE process, uint64_t address, uint32_t owner_id, uint32_t needed) {
  const uintptr_t at = BlockAddress(address);
  if (at == 0) return 0;
  ZarnCrashBlockHeader header{};
  if (!ReadProcessBytes(process, at, &header, sizeof(header))) return 0;
  // Later layouts pass too, so the sections read here must keep their offsets in them. The size
  // shows whether the block reaches to the end of the wanted section.
  if (header.magic != ZARN_CRASH_BLOCK_MAGIC || header.layout < ZARN_CRASH_BLOCK_LAYOUT || header.size < needed ||
      header.process_id != owner_id) {
    return 0;
  }
  return at;
}

}  // namespace

bool ReadBlockFailure(HANDLE process, uint64_t address, uint32_t owner_id, ZarnCrashBlockFailure* out) {
  const uintptr_t at = CheckedBlock(process, address, owner_id, ZARN_CRASH_BLOCK_SIZE_WITH_FAILURE);
  return at != 0 && ReadProcessBytes(process, at + offsetof(ZarnCrashBlock, failure), out, sizeof(*out));
}

bool ReadBlockHangState(HANDLE process, uint64_t address, uint32_t owner_id, ZarnCrashBlockHangWatch* out) {
  const uintptr_t at = CheckedBlock(process, address, owner_id, ZARN_CRASH_BLOCK_SIZE_WITH_HANG);
  // The copy stops short of `record`: from that field on, *out keeps what the caller had there.
  return at != 0 &&
         ReadProcessBytes(process, at + offsetof(ZarnCrashBlock, hang), out, offsetof(ZarnCrashBlockHangWatch, record));
}

bool HandOverWhole(HANDLE process, uint64_t address, uint64_t exception_pointers) {
  const uintptr_t at = BlockAddress(address);
  const uint64_t pointers = at + offsetof(ZarnCrashBlock, hand_over) + offsetof(ZarnCrashBlockHandOver, pointers);
  // Pointers that lie anywhere but in the block's own hand-over section have no sequence to check,
  // so they count as whole.
  if (at == 0 || exception_pointers != pointers) return true;
  long sequence = 0;
  if (!ReadProcessBytes(process, at + offsetof(ZarnCrashBlock, hand_over) + offsetof(ZarnCrashBlockHandOver, sequence),
                 &sequence, sizeof(sequence))) {
    return false;
  }
  // Zero and odd values count as torn: 1 and 3 fail, 2 and 4 pass. An unreadable sequence fails as
  // well, and the report is then answered as failed without a job.
  return sequence != 0 && sequence % 2 == 0;
}

bool WriteBlockFailureWord(HANDLE process, uint64_t address, size_t field_offset, uint32_t value) {
  const uintptr_t at = BlockAddress(address);
  // The whole word must lie inside the failure section, so the last offset allowed is the
  // section's size less 4.
  if (at == 0 || field_offset + sizeof(value) > sizeof(ZarnCrashBlockFailure)) return false;
  SIZE_T written = 0;
  return ::WriteProcessMemory(process, reinterpret_cast<void*>(at + offsetof(ZarnCrashBlock, failure) + field_offset),
                              &value, sizeof(value), &written) &&
         written == sizeof(value);
}

}  // namespace reporter

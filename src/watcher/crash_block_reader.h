// Reading a watched process's crash block from outside. Everything in the
// block is the other process's to write, so every read checks what it uses:
// the header (magic, layout, a size that covers the section, the owner's
// id), and the addresses it carries are only ever handed to the system's
// own readers.
#pragma once

#include <windows.h>

#include <cstdint>

#include "zarn_crash_block.h"

namespace reporter {

// Reads the header and the failure section of the block at `address` in
// `process`; false when either cannot be read whole or the header is not a
// block of `owner_id`'s, of a layout this program knows, that holds the
// section.
bool ReadBlockFailure(HANDLE process, uint64_t address, uint32_t owner_id, ZarnCrashBlockFailure* out);

// Writes one 32-bit field of the failure section (an answer the owner reads
// after its event); false when the process refuses the write.
bool WriteBlockFailureWord(HANDLE process, uint64_t address, size_t field_offset, uint32_t value);

// An address carried in 64 bits as one of this build's, or 0 when it does
// not fit.
uintptr_t BlockAddress(uint64_t carried);

}  // namespace reporter

// Crash blocks made by the tests in their own process, as the client makes
// them at install.
#pragma once

#include <windows.h>

#include "zarn_crash_block.h"

// The header the client writes first: the readers take the block as this
// process's own.
inline void WriteOwnHeader(ZarnCrashBlock* block) {
  block->header.magic = ZARN_CRASH_BLOCK_MAGIC;
  block->header.size = sizeof(ZarnCrashBlock);
  block->header.layout = ZARN_CRASH_BLOCK_LAYOUT;
  block->header.process_id = ::GetCurrentProcessId();
}

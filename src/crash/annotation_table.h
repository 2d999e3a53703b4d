// Reading the browser's annotation table out of its crash block, from
// outside the browser. The block's layout and the table's protocol are the
// client's (client/zarn_crash_block.h); everything read is untrusted.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace reporter {

struct Annotation {
  std::string key;    // 1 to ZARN_CRASH_ANNOTATION_KEY_MAX bytes, as the browser set it
  std::string value;  // at most ZARN_CRASH_ANNOTATION_VALUE_MAX bytes
  bool cut = false;   // the browser's value was longer
};

// The keys that are set, in their slots' order. False, with `out` empty,
// when the block cannot be read or is not a block of process `process_id`
// (magic, layout, size, owner); a slot that is not well formed is left out.
// `process` needs PROCESS_VM_READ; a slot that a thread of the owner keeps
// rewriting is read once more with the owner's threads suspended (the
// calling thread excepted), which needs PROCESS_QUERY_INFORMATION and
// THREAD_SUSPEND_RESUME on them, and is left out when that is refused.
bool ReadAnnotationTable(HANDLE process, uint32_t process_id, uint64_t block_address,
                         std::vector<Annotation>* out);

// The id the owner chose for its next failure's report (or, with `live`,
// for the live report it asks for), from the same block; false, with `id`
// untouched, when the block is not the owner's or the id is not 32
// lower-case hex digits.
bool ReadChosenReportId(HANDLE process, uint32_t process_id, uint64_t block_address, bool live,
                        std::wstring* id);

}  // namespace reporter

#include "crash/annotation_table.h"

#include <tlhelp32.h>

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "crash/report_ids.h"
#include "platform/process_memory.h"
#include "platform/unique_handle.h"
#include "zarn_crash_block.h"

namespace reporter {
namespace {

// Reads of a slot while its owner runs, before the owner is suspended.
constexpr int kFreeReads = 64;

uint32_t Sequence(HANDLE process, uint64_t slot_address, bool* ok) {
  LONG sequence = 0;
  *ok = ReadProcessBytes(process, slot_address + offsetof(ZarnCrashBlockAnnotation, sequence), &sequence,
                   sizeof(sequence));
  return static_cast<uint32_t>(sequence);
}

// One try at reading a slot whole: its sequence, the slot, its sequence
// again. The published value was not written meanwhile when no writer got
// past publishing one more value; `raw->sequence` keeps the first reading,
// which names the published value.
bool ReadSlotOnce(HANDLE process, uint64_t slot_address, ZarnCrashBlockAnnotation* raw) {
  bool ok = false;
  const uint32_t before = Sequence(process, slot_address, &ok);
  if (!ok || !ReadProcessBytes(process, slot_address, raw, sizeof(*raw))) return false;
  const uint32_t after = Sequence(process, slot_address, &ok);
  if (!ok || after - (before & ~1u) > 2u) return false;
  raw->sequence = static_cast<LONG>(before);
  return true;
}

// The owner's threads, suspended until this goes. SuspendThread on another
// process's thread may return before the thread has stopped; reading its
// context waits until it has.
class SuspendedThreads {
 public:
  explicit SuspendedThreads(std::vector<UniqueKernelHandle>* threads) : threads_(threads) {
    for (UniqueKernelHandle& thread : *threads_) {
      if (::SuspendThread(thread.get()) == static_cast<DWORD>(-1)) {
        thread.reset();
        continue;
      }
      CONTEXT context = {};
      context.ContextFlags = CONTEXT_CONTROL;
      ::GetThreadContext(thread.get(), &context);
    }
  }
  ~SuspendedThreads() {
    for (UniqueKernelHandle& thread : *threads_) {
      if (thread) ::ResumeThread(thread.get());
    }
  }
  SuspendedThreads(const SuspendedThreads&) = delete;
  SuspendedThreads& operator=(const SuspendedThreads&) = delete;

 private:
  std::vector<UniqueKernelHandle>* threads_;
};

// Every thread of the owner but the calling one, opened to be suspended;
// false when there is none to suspend or the system refuses the list.
bool OpenOwnerThreads(uint32_t process_id, std::vector<UniqueKernelHandle>* threads) {
  UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return false;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  const DWORD self = ::GetCurrentThreadId();
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != process_id || entry.th32ThreadID == self) continue;
    UniqueKernelHandle thread(
        ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID));
    if (thread) threads->push_back(std::move(thread));
    entry.dwSize = sizeof(entry);
  }
  return !threads->empty();
}

// The slot's published value as an annotation; false for a slot that is
// not well formed or whose key is not set.
bool FromSlot(const ZarnCrashBlockAnnotation& raw, Annotation* out) {
  if (raw.key_length == 0 || raw.key_length > ZARN_CRASH_ANNOTATION_KEY_MAX) return false;
  const ZarnCrashBlockAnnotationValue& value = raw.values[(static_cast<uint32_t>(raw.sequence) >> 1) & 1u];
  if (!value.present || value.length > ZARN_CRASH_ANNOTATION_VALUE_MAX) return false;
  out->key.assign(raw.key, raw.key_length);
  out->value.assign(value.bytes, value.length);
  out->cut = value.cut != 0;
  return true;
}

// The header checks out for a block of `process_id`'s that holds the table.
bool IsOwnersBlock(HANDLE process, uint32_t process_id, uint64_t block_address) {
  ZarnCrashBlockHeader header = {};
  if (!ReadProcessBytes(process, block_address, &header, sizeof(header))) return false;
  return header.magic == ZARN_CRASH_BLOCK_MAGIC && header.layout == ZARN_CRASH_BLOCK_LAYOUT &&
         header.size >= ZARN_CRASH_BLOCK_SIZE_WITH_ANNOTATIONS && header.process_id == process_id;
}

bool ReadTable(HANDLE process, uint32_t process_id, uint64_t block_address, std::vector<Annotation>* out) {
  if (!IsOwnersBlock(process, process_id, block_address)) return false;
  const uint64_t table = block_address + offsetof(ZarnCrashBlock, annotations);
  LONG count = 0;
  if (!ReadProcessBytes(process, table + offsetof(ZarnCrashBlockAnnotations, count), &count, sizeof(count))) {
    return false;
  }
  const uint32_t slots = static_cast<uint32_t>(count) > ZARN_CRASH_ANNOTATION_SLOTS
                             ? ZARN_CRASH_ANNOTATION_SLOTS
                             : static_cast<uint32_t>(count);
  const uint64_t first = table + offsetof(ZarnCrashBlockAnnotations, slots);
  // Everything is allocated before any thread is suspended: a suspended
  // thread of our own process may hold the heap's lock.
  std::vector<ZarnCrashBlockAnnotation> raw(slots);
  std::vector<bool> whole(slots, false);
  bool all_whole = true;
  for (uint32_t i = 0; i < slots; ++i) {
    const uint64_t at = first + static_cast<uint64_t>(i) * sizeof(ZarnCrashBlockAnnotation);
    for (int attempt = 0; attempt < kFreeReads && !whole[i]; ++attempt) {
      whole[i] = ReadSlotOnce(process, at, &raw[i]);
    }
    all_whole = all_whole && whole[i];
  }
  if (!all_whole) {
    std::vector<UniqueKernelHandle> threads;
    if (OpenOwnerThreads(process_id, &threads)) {
      SuspendedThreads suspended(&threads);
      for (uint32_t i = 0; i < slots; ++i) {
        const uint64_t at = first + static_cast<uint64_t>(i) * sizeof(ZarnCrashBlockAnnotation);
        if (!whole[i]) whole[i] = ReadSlotOnce(process, at, &raw[i]);
      }
    }
  }
  out->reserve(slots);
  for (uint32_t i = 0; i < slots; ++i) {
    Annotation annotation;
    if (whole[i] && FromSlot(raw[i], &annotation)) out->push_back(std::move(annotation));
  }
  return true;
}

}  // namespace

bool ReadChosenReportId(HANDLE process, uint32_t process_id, uint64_t block_address, bool live,
                        std::wstring* id) {
  if (!IsOwnersBlock(process, process_id, block_address)) return false;
  const size_t field = live ? offsetof(ZarnCrashBlockAnnotations, live_id)
                            : offsetof(ZarnCrashBlockAnnotations, fatal_id);
  char digits[sizeof(ZarnCrashBlockAnnotations::fatal_id)] = {};
  if (!ReadProcessBytes(process, block_address + offsetof(ZarnCrashBlock, annotations) + field, digits,
                  sizeof(digits))) {
    return false;
  }
  std::wstring read(digits, digits + sizeof(digits));
  if (!IsReportId(read)) return false;
  *id = std::move(read);
  return true;
}

bool ReadAnnotationTable(HANDLE process, uint32_t process_id, uint64_t block_address,
                         std::vector<Annotation>* out) {
  out->clear();
  try {
    if (ReadTable(process, process_id, block_address, out)) return true;
  } catch (const std::exception&) {
    // Out of memory: no table.
  }
  out->clear();
  return false;
}

}  // namespace reporter

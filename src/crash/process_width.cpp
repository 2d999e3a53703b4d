#include "crash/process_width.h"

#include "platform/process_memory.h"

namespace reporter {
namespace {

// Sizes of the records the exception pointers name, by the target's width:
// EXCEPTION_RECORD32 and the x86 CONTEXT, EXCEPTION_RECORD64 and the x64 CONTEXT.
constexpr size_t kRecord32Size = 80;
constexpr size_t kContext32Size = 716;
constexpr size_t kRecord64Size = 152;
constexpr size_t kContext64Size = 1232;
static_assert(sizeof(EXCEPTION_RECORD) == (kOwnWidth == ProcessWidth::k64 ? kRecord64Size
                                                                         : kRecord32Size),
              "this build's exception record");
static_assert(sizeof(CONTEXT) == (kOwnWidth == ProcessWidth::k64 ? kContext64Size
                                                                : kContext32Size),
              "this build's context");

bool IsWow64(HANDLE process, bool* wow64) {
  BOOL value = FALSE;
  if (!::IsWow64Process(process, &value)) return false;
  *wow64 = value != FALSE;
  return true;
}

// EXCEPTION_POINTERS at the target's width: two pointers of type Pointer,
// to the exception record and to the context, each read whole.
template <typename Pointer>
bool PointedRecordsReadable(HANDLE process, uint64_t address, size_t record_size,
                            size_t context_size) {
  Pointer pointers[2] = {};
  if (!ReadProcessBytes(process, address, pointers, sizeof(pointers))) return false;
  unsigned char buffer[kContext64Size];
  return ReadProcessBytes(process, pointers[0], buffer, record_size) &&
         ReadProcessBytes(process, pointers[1], buffer, context_size);
}

}  // namespace

ProcessWidth WidthOfProcess(HANDLE process) {
  bool target_wow64 = false;
  if (!IsWow64(process, &target_wow64)) return ProcessWidth::kUnknown;
  // Only a 32-bit process runs under WoW64.
  if (target_wow64) return ProcessWidth::k32;
  if (kOwnWidth == ProcessWidth::k64) return ProcessWidth::k64;
  // A 32-bit program on 64-bit Windows runs under WoW64 itself, and there a
  // process outside it is a 64-bit one; on 32-bit Windows every process is
  // 32-bit.
  bool own_wow64 = false;
  if (!IsWow64(::GetCurrentProcess(), &own_wow64)) return ProcessWidth::kUnknown;
  return own_wow64 ? ProcessWidth::k64 : ProcessWidth::k32;
}

bool SameWidthAsOurs(ProcessWidth target) {
  return target == ProcessWidth::kUnknown || target == kOwnWidth;
}

bool ExceptionPointersReadable(HANDLE process, ProcessWidth width, uint64_t address) {
  if (width == ProcessWidth::k32) {
    return PointedRecordsReadable<uint32_t>(process, address, kRecord32Size, kContext32Size);
  }
  if (width == ProcessWidth::k64) {
    return PointedRecordsReadable<uint64_t>(process, address, kRecord64Size, kContext64Size);
  }
  return false;
}

}  // namespace reporter

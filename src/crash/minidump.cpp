#include "crash/minidump.h"

#include <windows.h>
#include <dbghelp.h>

#include "platform/system_path.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

template <typename Record>
bool ReadFromTarget(HANDLE process, const void* address, Record* out) {
  SIZE_T read = 0;
  return ::ReadProcessMemory(process, address, out, sizeof(Record), &read) &&
         read == sizeof(Record);
}

// The system reads the pointers, the record and the context from the target.
// Some dbghelp builds crash the caller instead of failing when one of them
// is unreadable, so a record that cannot be read fails the dump here, the
// same way the system's own read would.
bool ExceptionReadable(HANDLE process, uint32_t exception_pointers) {
  EXCEPTION_POINTERS pointers{};
  EXCEPTION_RECORD record;
  CONTEXT context;
  return ReadFromTarget(process,
                        reinterpret_cast<const void*>(static_cast<uintptr_t>(exception_pointers)),
                        &pointers) &&
         ReadFromTarget(process, pointers.ExceptionRecord, &record) &&
         ReadFromTarget(process, pointers.ContextRecord, &context);
}

}  // namespace

bool WriteMinidump(uint32_t pid, uint32_t dump_type, const std::wstring& path, uint32_t tid,
                   uint32_t exception_pointers) {
  UniqueKernelHandle process(::OpenProcess(
      PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE | PROCESS_VM_READ, FALSE, pid));
  if (!process) return false;

  UniqueFileHandle file(::CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;

  // The pointers address lies in the target, so the system reads the record
  // from there (ClientPointers).
  MINIDUMP_EXCEPTION_INFORMATION exception{};
  exception.ThreadId = tid;
  exception.ExceptionPointers =
      reinterpret_cast<PEXCEPTION_POINTERS>(static_cast<uintptr_t>(exception_pointers));
  exception.ClientPointers = TRUE;
  const bool with_exception = tid != 0 && exception_pointers != 0;
  if (with_exception && !ExceptionReadable(process.get(), exception_pointers)) return false;

  return ::MiniDumpWriteDump(process.get(), pid, file.get(),
                             static_cast<MINIDUMP_TYPE>(dump_type),
                             with_exception ? &exception : nullptr, nullptr, nullptr) != FALSE;
}

}  // namespace reporter

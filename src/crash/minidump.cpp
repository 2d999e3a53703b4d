#include "crash/minidump.h"

#include <windows.h>
#include <dbghelp.h>

#include <mutex>

#include "crash/process_width.h"
#include "platform/system_path.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

std::mutex g_dump_turn;

// The symbol handler of one process, for one dump, with none of its
// modules loaded. Left to itself, the dump initialises the handler with
// every module loaded: under Wine that reads each module's debug
// information and copies every function's unwind data out of the target,
// one cross-process read apiece (seconds for a 64-bit process). The report
// needs neither; the modules are listed all the same.
class DumpSymbols {
 public:
  explicit DumpSymbols(HANDLE process)
      : process_(process), ready_(::SymInitializeW(process, nullptr, FALSE) != FALSE) {}
  ~DumpSymbols() {
    if (!ready_) return;
    const DWORD error = ::GetLastError();
    ::SymCleanup(process_);
    ::SetLastError(error);
  }
  DumpSymbols(const DumpSymbols&) = delete;
  DumpSymbols& operator=(const DumpSymbols&) = delete;

 private:
  HANDLE process_;
  bool ready_;
};

}  // namespace

bool WriteMinidump(uint32_t pid, uint32_t dump_type, const std::wstring& path, uint32_t tid,
                   uintptr_t exception_pointers) {
  UniqueKernelHandle process(::OpenProcess(
      PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE | PROCESS_VM_READ, FALSE, pid));
  if (!process) return false;

  // A process of the other width gives no usable dump: fail before any file
  // is made, as for a process that cannot be opened.
  const ProcessWidth width = WidthOfProcess(process.get());
  if (!SameWidthAsOurs(width)) return false;

  UniqueFileHandle file(::CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;

  // The pointers address lies in the target, so the system reads the record
  // from there (ClientPointers).
  MINIDUMP_EXCEPTION_INFORMATION exception{};
  exception.ThreadId = tid;
  exception.ExceptionPointers = reinterpret_cast<PEXCEPTION_POINTERS>(exception_pointers);
  exception.ClientPointers = TRUE;
  const bool with_exception = tid != 0 && exception_pointers != 0;
  // Some dbghelp builds crash the caller instead of failing when the
  // pointers, the record or the context are unreadable, so such a record
  // fails the dump here, the same way the system's own read would.
  if (with_exception &&
      !ExceptionPointersReadable(process.get(), width == ProcessWidth::kUnknown ? kOwnWidth : width,
                                 exception_pointers)) {
    return false;
  }

  // dbghelp is single-threaded: the watcher's reports of two processes that
  // failed at once take their turns here.
  std::lock_guard<std::mutex> turn(g_dump_turn);
  DumpSymbols symbols(process.get());
  return ::MiniDumpWriteDump(process.get(), pid, file.get(),
                             static_cast<MINIDUMP_TYPE>(dump_type),
                             with_exception ? &exception : nullptr, nullptr, nullptr) != FALSE;
}

}  // namespace reporter

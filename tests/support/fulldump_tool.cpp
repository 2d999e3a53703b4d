// Writes a full-memory minidump of a live process, for benchmarks that need
// real dump bytes to pack.
//
//   fulldump OUTPUT    starts a copy of itself, dumps it with all its memory,
//                      ends it, and prints "bytes N"
//   fulldump wait      (the copy) waits until it is ended
#include <windows.h>
#include <dbghelp.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/unique_handle.h"

namespace {

using reporter::UniqueFileHandle;
using reporter::UniqueKernelHandle;

int Dump(const wchar_t* output) {
  wchar_t self[MAX_PATH] = {};
  if (!::GetModuleFileNameW(nullptr, self, MAX_PATH)) return 1;
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  UniqueKernelHandle ready(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
  if (!ready) return 1;
  std::wstring command = L"\"" + std::wstring(self) + L"\" wait " +
                         std::to_wstring(reinterpret_cast<uintptr_t>(ready.get()));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child)) {
    return 1;
  }
  UniqueKernelHandle process(child.hProcess);
  UniqueKernelHandle thread(child.hThread);
  HANDLE waits[2] = {ready.get(), process.get()};
  if (::WaitForMultipleObjects(2, waits, FALSE, 30000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    return 1;
  }
  UniqueFileHandle file(::CreateFileW(output, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  BOOL ok = file && ::MiniDumpWriteDump(process.get(), child.dwProcessId, file.get(),
                                        MiniDumpWithFullMemory, nullptr, nullptr, nullptr);
  ::TerminateProcess(process.get(), 0);
  ::WaitForSingleObject(process.get(), 10000);
  if (!ok) return 1;
  LARGE_INTEGER size{};
  ::GetFileSizeEx(file.get(), &size);
  std::printf("bytes %lld\n", static_cast<long long>(size.QuadPart));
  return 0;
}

int Wait(const wchar_t* event_text) {
  HANDLE ready = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(event_text, nullptr, 10)));
  // Some heap in use, as a real process would have.
  for (int i = 0; i < 64; ++i) {
    char* block = new char[16384];
    for (int k = 0; k < 16384; ++k) block[k] = static_cast<char>(k * 31 + i);
  }
  ::SetEvent(ready);
  ::Sleep(INFINITE);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"wait") == 0) return Wait(argv[2]);
  if (argc == 2) return Dump(argv[1]);
  std::fprintf(stderr, "usage: fulldump OUTPUT\n");
  return 2;
}

// A stand-in for a failing browser process, driven by the crash report tests.
//
//   crash_target.exe fault [SECONDS]
//     Installs an unhandled-exception filter and makes a second thread write
//     to an unmapped address. The filter prints one line
//       pid=<n> tid=<n> exptr=<n> code=<n> address=<n>
//       high=<n>
//     (decimal; exptr is the address of the EXCEPTION_POINTERS record the
//     filter received, address the faulting instruction; high is the address
//     of a copy of that record placed as high as the system allows, which is
//     above 2^31 when the program runs large-address-aware with room up
//     there) and then waits, as a browser waits for its reporter, until
//     SECONDS pass (default 90).
//
//   crash_target.exe wait-event NAME [FOLDER] [SECONDS]
//     Creates the manual-reset event NAME, prints "ready" and waits for it.
//     When it is set: prints "set", then one line "<relative path> <size>"
//     for every file below FOLDER, taken at that moment; exits 0. When
//     SECONDS (default 60) pass first: prints "timeout" and exits 1.
//
//   crash_target.exe hold FILE [SECONDS]
//     Opens FILE for writing with no sharing at all, prints "ready" and
//     keeps it open for SECONDS (default 60).
//
//   crash_target.exe idle [SECONDS]
//     Prints "pid=<n>" and sleeps SECONDS (default 60).
//
//   crash_target.exe registry-set HKCU|HKLM KEY NAME VALUE
//     Writes the string VALUE as NAME under KEY where the browser keeps its
//     values: the 32-bit view, which a 32-bit program sees without asking
//     and a 64-bit one asks for. Exits 0 when it was written.
//
//   crash_target.exe wait-gone PID [SECONDS]
//     Waits until process PID can no longer be opened (its object may
//     outlive the process for a moment) and exits 0; exits 1 when SECONDS
//     (default 30) pass first.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

DWORD g_wait_ms = 90000;

DWORD SecondsArg(int argc, wchar_t** argv, int index, DWORD fallback_seconds) {
  if (argc > index) return static_cast<DWORD>(_wtoi(argv[index])) * 1000;
  return fallback_seconds * 1000;
}

LONG WINAPI ReportAndWait(EXCEPTION_POINTERS* info) {
  void* high = ::VirtualAlloc(nullptr, sizeof(*info), MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN,
                              PAGE_READWRITE);
  if (high) *static_cast<EXCEPTION_POINTERS*>(high) = *info;
  // Addresses as whole 64-bit numbers: a long is 32 bits on 64-bit Windows too.
  std::printf("pid=%lu tid=%lu exptr=%llu code=%lu address=%llu high=%llu\n",
              static_cast<unsigned long>(::GetCurrentProcessId()),
              static_cast<unsigned long>(::GetCurrentThreadId()),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info)),
              static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
              static_cast<unsigned long long>(
                  reinterpret_cast<uintptr_t>(info->ExceptionRecord->ExceptionAddress)),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(high)));
  std::fflush(stdout);
  ::Sleep(g_wait_ms);
  ::ExitProcess(3);
}

DWORD WINAPI Fault(void*) {
  // Read through a volatile so the compiler cannot see the address.
  volatile uintptr_t unmapped = 0x10;
  *reinterpret_cast<volatile int*>(unmapped) = 1;
  return 0;
}

int RunFault(DWORD wait_ms) {
  g_wait_ms = wait_ms;
  ::SetUnhandledExceptionFilter(ReportAndWait);
  HANDLE thread = ::CreateThread(nullptr, 0, Fault, nullptr, 0, nullptr);
  if (!thread) return 2;
  ::WaitForSingleObject(thread, INFINITE);
  return 2;
}

void ListFiles(const std::wstring& root, const std::wstring& relative) {
  std::wstring pattern = root + (relative.empty() ? L"" : L"\\" + relative) + L"\\*";
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring path = relative.empty() ? name : relative + L"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ListFiles(root, path);
    } else {
      unsigned long long size =
          (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      std::wprintf(L"%ls %llu\n", path.c_str(), size);
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
}

int RunWaitEvent(const wchar_t* name, const wchar_t* folder, DWORD wait_ms) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name);
  if (!event) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  DWORD waited = ::WaitForSingleObject(event, wait_ms);
  if (waited != WAIT_OBJECT_0) {
    std::printf("timeout\n");
    std::fflush(stdout);
    return 1;
  }
  std::printf("set\n");
  std::fflush(stdout);
  if (folder && *folder) ListFiles(folder, L"");
  std::printf("end\n");
  std::fflush(stdout);
  ::CloseHandle(event);
  return 0;
}

int RunHold(const wchar_t* path, DWORD wait_ms) {
  HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  ::Sleep(wait_ms);
  ::CloseHandle(file);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring mode = argv[1];
  if (mode == L"fault") return RunFault(SecondsArg(argc, argv, 2, 90));
  if (mode == L"wait-event" && argc >= 3) {
    return RunWaitEvent(argv[2], argc >= 4 ? argv[3] : nullptr, SecondsArg(argc, argv, 4, 60));
  }
  if (mode == L"hold" && argc >= 3) return RunHold(argv[2], SecondsArg(argc, argv, 3, 60));
  if (mode == L"registry-set" && argc >= 6) {
    const std::wstring root_name = argv[2];
    HKEY root = root_name == L"HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY key = nullptr;
    if (::RegCreateKeyExW(root, argv[3], 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                          &key, nullptr) != ERROR_SUCCESS) {
      return 1;
    }
    const std::wstring value = argv[5];
    const LONG status = ::RegSetValueExW(
        key, argv[4], 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : 1;
  }
  if (mode == L"wait-gone" && argc >= 3) {
    const DWORD pid = static_cast<DWORD>(_wtoi(argv[2]));
    const DWORD limit = SecondsArg(argc, argv, 3, 30);
    for (DWORD waited = 0; waited < limit; waited += 50) {
      HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
      if (!process) return 0;
      ::CloseHandle(process);
      ::Sleep(50);
    }
    return 1;
  }
  if (mode == L"idle") {
    std::printf("pid=%lu\n", static_cast<unsigned long>(::GetCurrentProcessId()));
    std::fflush(stdout);
    ::Sleep(SecondsArg(argc, argv, 2, 60));
    return 0;
  }
  return 2;
}

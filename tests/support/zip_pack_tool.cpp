// Drives the archive writer from a command line, so that readers this project
// did not write can check what it makes.
//
//   zip_pack pack ARCHIVE [NAME SOURCE]...  one line per addition ("add NAME
//                                           STATUS"), then "close STATUS",
//                                           "seconds S", "cpu_seconds S",
//                                           "peak_working_set B" and "acp N"
//                                           (the ANSI code page)
//   zip_pack hold PATH SECONDS              keeps PATH open for writing, says
//                                           "ready", and waits
//
// Statuses are printed in hexadecimal; names as UTF-8.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cwchar>
#include <memory>

#include "platform/text.h"
#include "platform/unique_handle.h"
#include "zip/zip_writer.h"

namespace {

int Pack(int argc, wchar_t** argv) {
  if (argc < 3 || argc % 2 == 0) return 2;
  LARGE_INTEGER frequency, start, stop;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&start);
  std::unique_ptr<reporter::ZipWriter> writer = reporter::ZipWriter::Create(argv[2]);
  if (!writer) {
    std::printf("create failed %lu\n", ::GetLastError());
    return 1;
  }
  for (int i = 3; i + 1 < argc; i += 2) {
    reporter::ZipStatus status = writer->AddFile(argv[i], argv[i + 1]);
    std::printf("add %s 0x%x\n", reporter::Utf16ToUtf8Replacing(argv[i]).c_str(),
                static_cast<unsigned>(status));
  }
  std::printf("close 0x%x\n", static_cast<unsigned>(writer->Close()));
  ::QueryPerformanceCounter(&stop);
  std::printf("seconds %.6f\n", static_cast<double>(stop.QuadPart - start.QuadPart) /
                                    static_cast<double>(frequency.QuadPart));
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    auto ticks = [](const FILETIME& t) {
      return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    std::printf("cpu_seconds %.6f\n", static_cast<double>(ticks(kernel) + ticks(user)) / 1e7);
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) {
    std::printf("peak_working_set %llu\n",
                static_cast<unsigned long long>(counters.PeakWorkingSetSize));
  }
  std::printf("acp %u\n", ::GetACP());
  return 0;
}

int Hold(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  reporter::UniqueFileHandle file(::CreateFileW(argv[2], GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
  if (!file) {
    std::printf("open failed %lu\n", ::GetLastError());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  ::Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10) * 1000));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"pack") == 0) return Pack(argc, argv);
  if (argc >= 2 && std::wcscmp(argv[1], L"hold") == 0) return Hold(argc, argv);
  std::fprintf(stderr, "usage: zip_pack pack ARCHIVE [NAME SOURCE]... | hold PATH SECONDS\n");
  return 2;
}

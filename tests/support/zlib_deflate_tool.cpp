// The benchmark baseline: the library's own raw Deflate over one file with the
// archive writer's settings (level 8, 32 KiB window, memory level 8) and its
// 16384-byte reads and writes, without any archive around it.
//
//   zlib_deflate INPUT OUTPUT    prints "seconds S", "bytes N", "cpu_seconds S"
#include <windows.h>
#include <zlib.h>

#include <cstdio>

#include "platform/unique_handle.h"

namespace {

constexpr DWORD kBlock = 16384;
unsigned char input[kBlock];
unsigned char output[kBlock];

// Treats a short write as a failure too, because a baseline with bytes missing from the output
// could not be compared.
bool WriteAll(HANDLE file, const void* bytes, DWORD count) {
  DWORD done = 0;
  return ::WriteFile(file, bytes, count, &done, nullptr) && done == count;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zlib_deflate INPUT OUTPUT\n");
    return 2;
  }
  // The clock starts before the files are opened and stops before their handles close, so opening,
  // reading and writing count towards "seconds" but closing does not.
  LARGE_INTEGER frequency, start, stop;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&start);
  reporter::UniqueFileHandle source(::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
  // CREATE_ALWAYS empties an existing OUTPUT, so bytes of a longer earlier result cannot remain
  // behind the new stream.
  reporter::UniqueFileHandle sink(::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source || !sink) return 1;
  z_stream z{};
  // Negative window bits ask zlib for raw Deflate, without its own header and checksum. The 15
  // bits of MAX_WBITS are the 32 KiB window.
  if (deflateInit2(&z, 8, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  unsigned long long total = 0;
  int result = Z_OK;
  z.next_out = output;
  z.avail_out = kBlock;
  while (result != Z_STREAM_END) {
    DWORD got = 0;
    if (!::ReadFile(source.get(), input, kBlock, &got, nullptr)) got = 0;
    z.next_in = input;
    z.avail_in = got;
    // A read of zero bytes marks the end of the input and switches deflate to Z_FINISH, which an
    // empty file reaches on its first pass.
    const int flush = got ? Z_NO_FLUSH : Z_FINISH;
    do {
      result = deflate(&z, flush);
      // Output that does not fill the buffer stays there across reads, so writes are 16384 bytes
      // except the last. A stream of 40000 bytes leaves as 16384, 16384 and 7232.
      if (z.avail_out == 0 || result == Z_STREAM_END) {
        DWORD have = kBlock - z.avail_out;
        if (!WriteAll(sink.get(), output, have)) return 1;
        total += have;
        z.next_out = output;
        z.avail_out = kBlock;
      }
    } while (z.avail_in != 0 || (flush == Z_FINISH && result != Z_STREAM_END));
  }
  deflateEnd(&z);
  ::QueryPerformanceCounter(&stop);
  std::printf("seconds %.6f\nbytes %llu\n",
              static_cast<double>(stop.QuadPart - start.QuadPart) /
                  static_cast<double>(frequency.QuadPart),
              total);
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    auto ticks = [](const FILETIME& t) {
      return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // FILETIME counts units of 100 nanoseconds, hence the division by 1e7.
    std::printf("cpu_seconds %.6f\n", static_cast<double>(ticks(kernel) + ticks(user)) / 1e7);
  }
  return 0;
}

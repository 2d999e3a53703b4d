// reporter.exe's whole program with one draw fixed: the first 8 bytes the
// run asks of the random source, which in a crash report are the sampling
// draw (it comes before any upload draws its boundary), read as the value of
// ZR_FIXED_DRAW. Every later draw comes from the system's source, so the
// tests can see what the job does with each draw of 0..100 in turn.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "app/entry.h"
#include "iat_hook.h"

namespace {

using RandomSource = BOOLEAN(WINAPI*)(PVOID, ULONG);

uint64_t g_draw = 0;
bool g_drawn = false;

BOOLEAN WINAPI FixedFirstDraw(PVOID buffer, ULONG length) {
  if (!g_drawn && length == sizeof g_draw) {
    g_drawn = true;
    std::memcpy(buffer, &g_draw, sizeof g_draw);  // little-endian, as the program reads it
    return TRUE;
  }
  return reporter::test::CallOriginal<RandomSource>("SystemFunction036")(buffer, length);
}

}  // namespace

int wmain(int, wchar_t**) {
  wchar_t text[32] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"ZR_FIXED_DRAW", text, 32);
  if (length == 0 || length >= 32) return 2;
  wchar_t* end = nullptr;
  g_draw = std::wcstoull(text, &end, 10);
  if (*end != L'\0') return 3;
  if (!reporter::test::HookImport("advapi32.dll", "SystemFunction036",
                                  reinterpret_cast<void*>(&FixedFirstDraw))) {
    return 4;
  }
  return reporter::RunReporter();
}

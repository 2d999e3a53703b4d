// Values that the ZIP tests build their expectations from, written without
// the code under test.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace reporter::test {

// A UTC calendar reading as a file time.
inline FILETIME FileTimeOf(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME utc{};
  utc.wYear = year;
  utc.wMonth = month;
  utc.wDay = day;
  utc.wHour = hour;
  utc.wMinute = minute;
  utc.wSecond = second;
  FILETIME out{};
  EXPECT_TRUE(::SystemTimeToFileTime(&utc, &out));
  return out;
}

// The four little-endian bytes of a 32-bit field.
inline std::string Le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

}  // namespace reporter::test

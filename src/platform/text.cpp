/*
 * Converts numbers to and from decimal text, changes text between encodings, formats wide text and
 * draws random integers, with no state kept between calls. Parsing with a sign has two stages:
 * ReadDecimal scans the text into a DecimalReading, then a Fit function narrows the magnitude to
 * the output's width and decides the result. ParsePlain is a separate, stricter scan. FormatWide
 * owns the argument list and leaves the buffers to AppendFormatted. RandomInRange rests on
 * RandomBelow, which takes its bytes from FillRandomBytes.
 */
#include "platform/text.h"

#include <windows.h>
#include <ntsecapi.h>

#include <climits>
#include <cstdarg>
#include <cwchar>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "platform/fatal_stop.h"

namespace reporter {
namespace {

// Digits of |value|, least significant first, into the end of `buffer`.
template <typename Char>
std::basic_string<Char> DecimalOf(int32_t value) {
  // The longest value, -2147483648, takes 11 characters; no terminator is stored.
  Char buffer[12];
  Char* end = buffer + sizeof(buffer) / sizeof(buffer[0]);
  Char* p = end;
  // Negating in unsigned arithmetic keeps the lowest value defined: -2147483648 becomes the
  // magnitude 2147483648, which int32_t cannot hold.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value)
                                 : static_cast<uint32_t>(value);
  do {
    *--p = static_cast<Char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = static_cast<Char>('-');
  return std::basic_string<Char>(p, end);
}

// How a decimal text reads before it is fitted to a width: white space of
// the classic locale skipped, one optional sign, then digits up to the first
// other character (any unit above 0x7F is one) or until the magnitude passes
// 64 bits.
struct DecimalReading {
  bool spaced = false;    // leading white space was skipped
  bool negative = false;
  bool complete = false;  // at least one digit, and nothing but digits after the sign
  bool over = false;      // the magnitude passed 2^64 - 1: clamped by every fit
  uint64_t magnitude = 0;
};

template <typename Char>
DecimalReading ReadDecimal(std::basic_string_view<Char> text) {
  // A negative char becomes a value far above 0x7F here, so the bytes of non-ASCII text match
  // neither white space nor a digit.
  auto unit = [&](size_t i) { return static_cast<uint32_t>(text[i]); };
  DecimalReading reading;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const uint32_t u = unit(i);
    if (u != ' ' && (u < '\t' || u > '\r')) break;
    reading.spaced = true;
  }
  if (i < text.size() && unit(i) == '-') {
    reading.negative = true;
    ++i;
  } else if (i < text.size() && unit(i) == '+') {
    ++i;
  }
  const size_t first_digit = i;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; i < text.size(); ++i) {
    const uint32_t u = unit(i);
    if (u < '0' || u > '9') break;
    const uint64_t digit = u - '0';
    // Tested before multiplying, so the magnitude never wraps. With 1844674407370955161 read so
    // far, a next digit 5 gives exactly 2^64 - 1 and passes, while a 6 lowers the quotient to
    // 1844674407370955160 and counts as over.
    if (reading.magnitude > (kMax - digit) / 10) {
      reading.over = true;
      return reading;
    }
    reading.magnitude = reading.magnitude * 10 + digit;
  }
  // A sign with no digit after it, such as "-", leaves i at first_digit and so is not complete;
  // its magnitude stays 0.
  reading.complete = i > first_digit && i == text.size();
  return reading;
}

// The reading as a signed 32-bit value, clamped to the bound it passed.
bool FitSigned(const DecimalReading& reading, int32_t& out) {
  // The negative side reaches one further, so "-2147483648" fits while "2147483648" is clamped to
  // 2147483647 and refused.
  const uint64_t bound = reading.negative ? 0x80000000u : 0x7FFFFFFFu;
  if (reading.over || reading.magnitude > bound) {
    out = reading.negative ? std::numeric_limits<int32_t>::min()
                           : std::numeric_limits<int32_t>::max();
    return false;
  }
  const uint32_t magnitude = static_cast<uint32_t>(reading.magnitude);
  out = static_cast<int32_t>(reading.negative ? 0u - magnitude : magnitude);
  return reading.complete && !reading.spaced;
}

// Takes non-negative numbers up to 2^32 - 1 directly and leaves the rest to FitSigned. "-1" thus
// comes out as 4294967295 with true, and "4294967296" as 2147483647 with false.
bool FitUnsigned(const DecimalReading& reading, uint32_t& out) {
  if (!reading.negative && !reading.over && reading.magnitude <= 0xFFFFFFFFu) {
    out = static_cast<uint32_t>(reading.magnitude);
    return reading.complete && !reading.spaced;
  }
  int32_t value = 0;
  const bool ok = FitSigned(reading, value);
  out = static_cast<uint32_t>(value);
  return ok;
}

// The 64-bit counterpart of FitUnsigned: every 64-bit pattern, written
// unsigned or, down to -2^63, as its negative; the signed bound past either end.
bool FitUnsigned64(const DecimalReading& reading, uint64_t& out) {
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  if (!reading.over && (!reading.negative || reading.magnitude <= kSignBit)) {
    out = reading.negative ? 0u - reading.magnitude : reading.magnitude;
    return reading.complete && !reading.spaced;
  }
  out = reading.negative ? kSignBit : kSignBit - 1;
  return false;
}

// Text of a code page to UTF-16; empty for empty text or on any failure.
std::wstring Widen(UINT code_page, std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return std::wstring();
  const int bytes = static_cast<int>(text.size());
  const int units = ::MultiByteToWideChar(code_page, 0, text.data(), bytes, nullptr, 0);
  if (units <= 0) return std::wstring();
  try {
    std::wstring out(static_cast<size_t>(units), L'\0');
    if (::MultiByteToWideChar(code_page, 0, text.data(), bytes, &out[0], units) != units) {
      return std::wstring();
    }
    return out;
  } catch (const std::exception&) {
    return std::wstring();
  }
}

// Checking the limit after each digit keeps value below 2^32 before the next step, so the
// multiplication cannot wrap 64 bits however long the text is. The output is written only once the
// whole text has passed.
template <typename Char>
bool ParsePlain(std::basic_string_view<Char> text, uint32_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (Char unit : text) {
    if (unit < Char('0') || unit > Char('9')) return false;
    value = value * 10 + static_cast<uint64_t>(unit - Char('0'));
    if (value > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

// Encodes one code point in one to four bytes, for example U+20AC as E2 82 AC. It does not look
// for surrogates or values past U+10FFFF; Utf16ToUtf8Replacing filters them first.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr size_t kFormatStackUnits = 1024;
constexpr size_t kFormatMaxUnits = 32u * 1024 * 1024;

// Formatting consumes an argument list, so this and FormatInto work on a copy; AppendFormatted can
// then pass the same args several times.
int CountFormatted(const wchar_t* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = _vscwprintf(format, copy);
  va_end(copy);
  return n;
}

int FormatInto(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = _vsnwprintf(buffer, capacity, format, copy);
  va_end(copy);
  return n;
}

// FormatWide's work: the stack buffer first, a heap buffer of the exact
// length when the text is longer.
void AppendFormatted(std::wstring* result, const wchar_t* format, va_list args) {
  wchar_t stack[kFormatStackUnits];
  int length = FormatInto(stack, kFormatStackUnits - 1, format, args);
  // A negative result means that the text did not fit or that formatting failed. The count tells
  // them apart: it gives the needed length, or is negative again, and then nothing is appended.
  if (length < 0) length = CountFormatted(format, args);
  if (length >= 0 && static_cast<size_t>(length) < kFormatStackUnits) {
    result->append(stack, static_cast<size_t>(length));
    return;
  }
  // If the text comes out longer than it was measured, the new length sizes another buffer; a
  // negative length ends the loop with the result unchanged.
  while (length >= 0) {
    const size_t size = static_cast<size_t>(length) + 1;
    if (size > kFormatMaxUnits) return;
    std::unique_ptr<wchar_t[]> heap(new (std::nothrow) wchar_t[size]());
    if (!heap) return;
    int n = FormatInto(heap.get(), size - 1, format, args);
    if (n < 0) n = CountFormatted(format, args);
    if (n >= 0 && static_cast<size_t>(n) < size) {
      result->append(heap.get(), static_cast<size_t>(n));
      return;
    }
    length = n;
  }
}

}  // namespace

std::string DecimalText(int32_t value) { return DecimalOf<char>(value); }

std::wstring DecimalWideText(int32_t value) { return DecimalOf<wchar_t>(value); }

bool ParseDecimalInt(std::string_view text, int32_t& out) {
  return FitSigned(ReadDecimal(text), out);
}

bool ParseDecimalInt(std::wstring_view text, int32_t& out) {
  return FitSigned(ReadDecimal(text), out);
}

bool ParseDecimalUint32(std::string_view text, uint32_t& out) {
  return FitUnsigned(ReadDecimal(text), out);
}

bool ParseDecimalUint64(std::string_view text, uint64_t& out) {
  return FitUnsigned64(ReadDecimal(text), out);
}

bool ParseDecimalAddress(std::string_view text, uintptr_t& out) {
#ifdef _WIN64
  uint64_t value = 0;
  const bool ok = ParseDecimalUint64(text, value);
#else
  uint32_t value = 0;
  const bool ok = ParseDecimalUint32(text, value);
#endif
  out = static_cast<uintptr_t>(value);
  return ok;
}

bool ParsePlainDecimal(std::string_view text, uint32_t* out) { return ParsePlain(text, out); }

bool ParsePlainDecimal(std::wstring_view text, uint32_t* out) { return ParsePlain(text, out); }

std::wstring FromSystemCodePage(std::string_view text) { return Widen(CP_ACP, text); }

std::string Utf16ToUtf8Replacing(std::wstring_view text, bool* clean) {
  std::string out;
  bool ok = true;
  bool ascii = true;
  for (wchar_t unit : text) {
    if (static_cast<uint16_t>(unit) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Empty text also ends here, which is why text.front() below has a unit to read.
  if (ascii) {
    out.assign(text.begin(), text.end());
    if (clean) *clean = true;
    return out;
  }
  // Only a guess at the size from the first unit: 3 bytes per unit is the most UTF-8 needs, since
  // a surrogate pair spends 4 bytes on two units.
  out.reserve(static_cast<uint16_t>(text.front()) < 0x80 ? text.size() : text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = static_cast<uint16_t>(text[i]);
    // Joins a high surrogate with the low one after it: D83D DE00 gives 0x3D * 0x400 + 0x200 +
    // 0x10000 = U+1F600. Without a partner the high surrogate is replaced alone, and the next unit
    // is read on its own.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
      uint32_t next = static_cast<uint16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        cp = (cp - 0xD800) * 0x400 + (next - 0xDC00) + 0x10000;
        ++i;
      }
    }
    if (cp < 0xD800 || (cp >= 0xE000 && cp <= 0x10FFFF)) {
      AppendUtf8(out, cp);
    } else {
      out.append("\xEF\xBF\xBD");
      ok = false;
    }
  }
  if (clean) *clean = ok;
  return out;
}

std::string Utf16ToUtf8(const std::wstring& text) {
  const size_t length = text.find(L'\0') == std::wstring::npos ? text.size() : text.find(L'\0');
  if (length == 0 || length > INT_MAX) return std::string();
  const int units = static_cast<int>(length);
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  try {
    std::string out(static_cast<size_t>(bytes), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), units, &out[0], bytes, nullptr, nullptr) !=
        bytes) {
      return std::string();
    }
    return out;
  } catch (const std::exception&) {
    return std::string();
  }
}

std::wstring Utf8ToUtf16(const std::string& text) {
  return Widen(CP_UTF8, std::string_view(text).substr(0, text.find('\0')));
}

std::wstring FormatWide(const wchar_t* format, ...) {
  std::wstring result;
  va_list args;
  va_start(args, format);
  // The exception is caught here so that va_end still runs and no partial text is returned.
  try {
    AppendFormatted(&result, format, args);
  } catch (const std::exception&) {
    result.clear();
  }
  va_end(args);
  return result;
}

bool EqualIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x + 0x20);
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y + 0x20);
    if (x != y) return false;
  }
  return true;
}

void FillRandomBytes(void* buffer, size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    ULONG chunk = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(count);
    if (!RtlGenRandom(bytes, chunk)) FatalStop();
    bytes += chunk;
    count -= chunk;
  }
}

uint64_t RandomBelow(uint64_t range) {
  if (range <= 1) return 0;
  const uint64_t max = ~uint64_t{0};
  // Accepts a whole multiple of range so that the remainder favours no value. For range 10, max %
  // 10 is 5 and the limit is 18446744073709551609, leaving 18446744073709551610 accepted values; a
  // larger draw is thrown away. At least half of the possible draws are accepted whatever the
  // range, so few rounds are expected.
  const uint64_t limit = max - (max % range) - 1;
  for (;;) {
    unsigned char raw[8];
    FillRandomBytes(raw, sizeof(raw));
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | raw[i];
    if (value <= limit) return value % range;
  }
}

int32_t RandomInRange(int32_t min, int32_t max) {
  // The count of values is formed in 64 bits because the full int32_t span is 2^32. For -5 to 5 it
  // is 11, and a draw of 7 is added to -5 in unsigned arithmetic, where the wrap gives 2.
  uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(max) - static_cast<int64_t>(min) + 1);
  uint64_t r = RandomBelow(range);
  return static_cast<int32_t>(static_cast<uint32_t>(min) + static_cast<uint32_t>(r));
}

}  // namespace reporter

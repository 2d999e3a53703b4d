// Stateless helpers between numbers and text, between the system's three
// text encodings (UTF-16, UTF-8, the ANSI code page), and for unbiased
// random integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace reporter {

// Decimal text without leading zeros; a leading "-" for negative values.
std::string DecimalText(int32_t value);
std::wstring DecimalWideText(int32_t value);

// Parses an optionally signed decimal number. The output is always written:
// 0 for empty input, the value read before a bad character, or the clamped
// 32-bit bound on overflow. Leading white space is skipped but makes the
// result false. In the wide form any unit above 0x7F is a bad character.
bool ParseDecimalInt(std::string_view text, int32_t& out);
bool ParseDecimalInt(std::wstring_view text, int32_t& out);

// A decimal number as a 32-bit pattern: 0 to 2^32 - 1 as they are, and a
// negative number down to -2^31 as its two's complement, so a value in the
// upper half may be written either way. Everything else reads as
// ParseDecimalInt reads it (the value before a bad character, the clamped
// signed bound past either end), taken as its 32 bits.
bool ParseDecimalUint32(std::string_view text, uint32_t& out);

// The same at 64 bits: 0 to 2^64 - 1 as they are, a negative number down to
// -2^63 as its two's complement; past either end the clamped signed 64-bit
// bound (2^63 - 1, or 2^63 as a pattern), otherwise the value read before a
// bad character.
bool ParseDecimalUint64(std::string_view text, uint64_t& out);

// An address of this build's width: ParseDecimalUint32 in the 32-bit build,
// ParseDecimalUint64 in the 64-bit one.
bool ParseDecimalAddress(std::string_view text, uintptr_t& out);

// Digits only, no sign or blank, at most 2^32 - 1: the form a number
// setting or a marker's count takes. `out` is untouched when the text is
// anything else.
bool ParsePlainDecimal(std::string_view text, uint32_t* out);
bool ParsePlainDecimal(std::wstring_view text, uint32_t* out);

// ANSI code page (CP_ACP) to UTF-16; empty on failure.
std::wstring FromSystemCodePage(std::string_view text);

// UTF-16 to UTF-8, replacing lone surrogates with U+FFFD. `clean` (when
// given) becomes false when anything was replaced.
std::string Utf16ToUtf8Replacing(std::wstring_view text, bool* clean = nullptr);

// UTF-16 to UTF-8 and back through the platform's converter, for text on the
// wire. Both stop at the first NUL; a refused conversion gives an empty text.
std::string Utf16ToUtf8(const std::wstring& text);
std::wstring Utf8ToUtf16(const std::string& text);

// printf-style wide formatting; empty when formatting fails or the text would
// exceed 32 Mi units.
std::wstring FormatWide(const wchar_t* format, ...);

// Equality of two ranges of equal length with only A-Z folded to a-z.
bool EqualIgnoringAsciiCase(std::wstring_view a, std::wstring_view b);

// A uniformly distributed value in [min, max], both ends included
// (min <= max), from the system's cryptographic random source.
int32_t RandomInRange(int32_t min, int32_t max);

// A uniformly distributed value in [0, range), range >= 1.
uint64_t RandomBelow(uint64_t range);  // 0 for a range of 0 or 1

// Fills the buffer from RtlGenRandom; a failing source is a FatalStop.
void FillRandomBytes(void* buffer, size_t count);

}  // namespace reporter

/*
 * Pins down the text helpers: decimal formatting and parsing, conversion between UTF-16, UTF-8 and
 * the system code page, wide formatting, ASCII case folding and random numbers. The parsers fall
 * into two families. The ParseDecimalInt, Uint32, Uint64 and Address functions always store a
 * result, clamped or cut at the first bad unit, and report separately whether the text was proper,
 * while ParsePlainDecimal leaves its output alone on failure. The table tests preset their outputs
 * to values that show whether a function wrote to them. The random tests are statistical, with
 * bounds set wide enough that chance failures are negligible.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace reporter {
namespace {

TEST(DecimalText, Extremes) {
  EXPECT_EQ(DecimalText(0), "0");
  // The lowest int is written as a subtraction because 2147483648 does not fit an int, so its
  // negation would have a wider type.
  EXPECT_EQ(DecimalText(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(DecimalText(2147483647), "2147483647");
  EXPECT_EQ(DecimalText(-5), "-5");
  EXPECT_EQ(DecimalWideText(7), L"7");
  EXPECT_EQ(DecimalWideText(-120), L"-120");
}

// The value is checked for failing rows too, as callers may go on with what was parsed up to the
// error.
struct ParseRow {
  const char* name;
  std::string text;
  int32_t value;
  bool ok;
};

class ParseDecimalIntTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParseDecimalIntTest, Row) {
  const ParseRow& row = GetParam();
  // No row expects 12345, so the parser must write its output even when it returns false: an empty
  // text gives 0.
  int32_t out = 12345;
  EXPECT_EQ(ParseDecimalInt(row.text, out), row.ok);
  EXPECT_EQ(out, row.value);
  // The wide form reads the same units the same way.
  const std::wstring wide(row.text.begin(), row.text.end());
  // Reset so that the wide call cannot pass on the result the narrow call left behind.
  out = 12345;
  EXPECT_EQ(ParseDecimalInt(std::wstring_view(wide), out), row.ok);
  EXPECT_EQ(out, row.value);
}

// Overflow clamps to the nearer bound and returns false: 2147483648 gives 2147483647. Leading
// white space is skipped and the number read, but the text still counts as improper, so " 42"
// gives 42 and false. Parsing stops at the first unit that is no digit, so 4x2 gives 4, and a
// second sign leaves 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDecimalIntTest,
    ::testing::Values(ParseRow{"plain", "42", 42, true}, ParseRow{"plus", "+42", 42, true},
                      ParseRow{"leading_space", " 42", 42, false},
                      ParseRow{"trailing_space", "42 ", 42, false},
                      ParseRow{"letter_inside", "4x2", 4, false}, ParseRow{"empty", "", 0, false},
                      ParseRow{"lone_minus", "-", 0, false}, ParseRow{"two_minus", "--5", 0, false},
                      ParseRow{"two_signs", "+-5", 0, false},
                      ParseRow{"max", "2147483647", 2147483647, true},
                      ParseRow{"past_max", "2147483648", 2147483647, false},
                      ParseRow{"far_past_max", "99999999999", 2147483647, false},
                      ParseRow{"min", "-2147483648", -2147483647 - 1, true},
                      ParseRow{"past_min", "-2147483649", -2147483647 - 1, false},
                      ParseRow{"leading_zeros", "007", 7, true},
                      ParseRow{"tab_then_minus", "\t-3", -3, false},
                      ParseRow{"decimal_point", "1.5", 1, false}),
    [](const ::testing::TestParamInfo<ParseRow>& info) { return std::string(info.param.name); });

TEST(ParseDecimalInt, WideUnitsAboveAsciiEndTheNumber) {
  int32_t out = 0;
  // An Arabic-Indic digit three and a fullwidth one are not digits here.
  EXPECT_FALSE(ParseDecimalInt(std::wstring_view(L"12\x0663"), out));
  // The digits before the foreign unit are kept, just as 4x2 gives 4.
  EXPECT_EQ(out, 12);
  EXPECT_FALSE(ParseDecimalInt(std::wstring_view(L"\xff15"), out));
  EXPECT_EQ(out, 0);
  // A no-break space is not white space of the classic locale.
  EXPECT_FALSE(ParseDecimalInt(std::wstring_view(L"\x00a0" L"5"), out));
  EXPECT_EQ(out, 0);
  // A unit whose low byte is a digit is still no digit.
  EXPECT_FALSE(ParseDecimalInt(std::wstring_view(L"7\x0135"), out));
  // The low byte of U+0135 is 0x35, the digit 5. A parser that narrowed its units would return 75
  // and true.
  EXPECT_EQ(out, 7);
}

// Numbers that must keep all 32 bits, as a 32-bit address does.
struct AddressRow {
  const char* name;
  std::string text;
  uint32_t value;
  bool ok;
};

class ParseDecimalUint32Test : public ::testing::TestWithParam<AddressRow> {};

TEST_P(ParseDecimalUint32Test, Row) {
  uint32_t out = 12345;
  EXPECT_EQ(ParseDecimalUint32(GetParam().text, out), GetParam().ok);
  EXPECT_EQ(out, GetParam().value);
}

// Accepts from -2147483648 up to 4294967295. A negative text is taken as the signed form of the
// same 32 bits: -2114094752 becomes 4294967296 - 2114094752 = 2180872544. Past the top the result
// drops to the signed maximum 0x7FFFFFFF and not to 0xFFFFFFFF, so a value one step above the
// range is smaller than the range's end.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDecimalUint32Test,
    ::testing::Values(
        AddressRow{"absent", "", 0, false}, AddressRow{"plain", "16513384", 16513384, true},
        AddressRow{"int_max", "2147483647", 0x7FFFFFFFu, true},
        AddressRow{"two_to_31", "2147483648", 0x80000000u, true},
        AddressRow{"upper_half", "2180972544", 2180972544u, true},
        AddressRow{"top", "4294967295", 0xFFFFFFFFu, true},
        AddressRow{"plus_sign", "+3000000000", 3000000000u, true},
        AddressRow{"digits_before_bad_unit", "3000000000x", 3000000000u, false},
        AddressRow{"negative_form", "-2114094752", 2180872544u, true},
        AddressRow{"int_min", "-2147483648", 0x80000000u, true},
        // Beyond 32 bits the value is clamped as every number switch is.
        AddressRow{"above_32_bits", "4294967296", 0x7FFFFFFFu, false},
        AddressRow{"far_above", "99999999999999999999", 0x7FFFFFFFu, false},
        AddressRow{"below_int_min", "-2147483649", 0x80000000u, false},
        AddressRow{"not_a_number", "abc", 0, false}, AddressRow{"hex_is_not_read", "0x1000", 0, false},
        AddressRow{"leading_space", " 3000000000", 3000000000u, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Numbers that must keep all 64 bits, as an address in a 64-bit process does.
struct WideAddressRow {
  const char* name;
  std::string text;
  uint64_t value;
  bool ok;
};

class ParseDecimalUint64Test : public ::testing::TestWithParam<WideAddressRow> {};

TEST_P(ParseDecimalUint64Test, Row) {
  uint64_t out = 12345;
  EXPECT_EQ(ParseDecimalUint64(GetParam().text, out), GetParam().ok);
  EXPECT_EQ(out, GetParam().value);
}

// The 32-bit rules carried over to 64 bits: -4096 wraps to 2^64 - 4096, which is
// 0xFFFFFFFFFFFFF000, and everything up to 2^64 - 1 is taken as it stands. The rows around 2^32
// would fail if any step passed through a 32-bit type.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDecimalUint64Test,
    ::testing::Values(
        WideAddressRow{"absent", "", 0, false},
        WideAddressRow{"plain", "16513384", 16513384, true},
        WideAddressRow{"top_of_32_bits", "4294967295", 0xFFFFFFFFull, true},
        WideAddressRow{"two_to_32", "4294967296", 0x100000000ull, true},
        // A stack above 4 GiB, as a 64-bit process may place it.
        WideAddressRow{"above_4_gib", "140737488285696", 0x7FFFFFFEF000ull, true},
        WideAddressRow{"int64_max", "9223372036854775807", 0x7FFFFFFFFFFFFFFFull, true},
        WideAddressRow{"two_to_63", "9223372036854775808", 0x8000000000000000ull, true},
        WideAddressRow{"top", "18446744073709551615", 0xFFFFFFFFFFFFFFFFull, true},
        WideAddressRow{"plus_sign", "+5000000000", 5000000000ull, true},
        WideAddressRow{"negative_form", "-4096", 0xFFFFFFFFFFFFF000ull, true},
        WideAddressRow{"int64_min", "-9223372036854775808", 0x8000000000000000ull, true},
        WideAddressRow{"digits_before_bad_unit", "5000000000x", 5000000000ull, false},
        // Past either end the value is clamped to the signed 64-bit bound.
        WideAddressRow{"above_64_bits", "18446744073709551616", 0x7FFFFFFFFFFFFFFFull, false},
        WideAddressRow{"far_above", "999999999999999999999999", 0x7FFFFFFFFFFFFFFFull, false},
        WideAddressRow{"below_int64_min", "-9223372036854775809", 0x8000000000000000ull, false},
        WideAddressRow{"not_a_number", "abc", 0, false},
        WideAddressRow{"hex_is_not_read", "0x1000", 0, false},
        WideAddressRow{"leading_space", " 5000000000", 5000000000ull, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The crash report's "exptr": the 32-bit build keeps its 32-bit rule, the
// 64-bit build takes the whole address.
TEST(ParseDecimalAddress, FollowsTheBuildsWidth) {
  uintptr_t out = 0;
  EXPECT_TRUE(ParseDecimalAddress("3000000000", out));
  EXPECT_EQ(out, uintptr_t{3000000000u});
  EXPECT_TRUE(ParseDecimalAddress("-2114094752", out));
  // The same negative text gives different addresses: 0x81FD7960 with 32 bits, and the
  // sign-extended 0xFFFFFFFF81FD7960 with 64.
  if (sizeof(uintptr_t) == 4) {
    EXPECT_EQ(out, uintptr_t{2180872544u});
    EXPECT_FALSE(ParseDecimalAddress("140737488285696", out));
    EXPECT_EQ(out, uintptr_t{0x7FFFFFFFu});
  } else {
    // Both branches are compiled in each build, so the comparison is made in 64 bits, where the
    // constant fits whatever the pointer width.
    EXPECT_EQ(static_cast<uint64_t>(out), 0xFFFFFFFF81FD7960ull);
    EXPECT_TRUE(ParseDecimalAddress("140737488285696", out));
    EXPECT_EQ(static_cast<uint64_t>(out), 0x7FFFFFFEF000ull);
  }
}

struct PlainRow {
  const char* name;
  std::wstring text;
  bool ok;
  uint32_t value;  // when ok
};

class ParsePlainDecimalTest : public ::testing::TestWithParam<PlainRow> {};

TEST_P(ParsePlainDecimalTest, Row) {
  uint32_t out = 12345;
  EXPECT_EQ(ParsePlainDecimal(GetParam().text, &out), GetParam().ok);
  // On failure the output must still hold the preset, so a caller can put its default there before
  // the call.
  EXPECT_EQ(out, GetParam().ok ? GetParam().value : 12345u);
}

// The strict form: at least one digit and nothing else, without sign or blanks. 4294967295 is
// taken, while 4294967296 is rejected and not clamped. U+0661 is a digit in Unicode but not here.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePlainDecimalTest,
    ::testing::Values(PlainRow{"zero", L"0", true, 0}, PlainRow{"digits", L"300", true, 300},
                      PlainRow{"leading_zeros", L"000512", true, 512},
                      PlainRow{"top", L"4294967295", true, 0xFFFFFFFFu},
                      PlainRow{"past_top", L"4294967296", false, 0},
                      PlainRow{"many_digits", L"99999999999999999999", false, 0},
                      PlainRow{"empty", L"", false, 0}, PlainRow{"plus", L"+1", false, 0},
                      PlainRow{"minus", L"-1", false, 0}, PlainRow{"space", L" 1", false, 0},
                      PlainRow{"trailing", L"1 ", false, 0}, PlainRow{"letters", L"12ab", false, 0},
                      PlainRow{"fraction", L"1.5", false, 0},
                      PlainRow{"wide_digit", L"\x0661", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Stays with ASCII and NUL, as the result for other bytes would depend on the code page of the
// machine that runs the test.
TEST(FromSystemCodePage, EmptyAndAscii) {
  EXPECT_EQ(FromSystemCodePage(""), L"");
  EXPECT_EQ(FromSystemCodePage("abc-12"), L"abc-12");
  // The explicit length converts an inner NUL like any other byte.
  EXPECT_EQ(FromSystemCodePage(std::string_view("a\0b", 3)), std::wstring(L"a\0b", 3));
}

struct Utf8Row {
  const char* name;
  std::wstring units;
  std::string bytes;
  bool clean;
};

class Utf16ToUtf8Test : public ::testing::TestWithParam<Utf8Row> {};

TEST_P(Utf16ToUtf8Test, Row) {
  // Starts as the opposite of the expected flag, so the row fails if the function does not set it.
  bool clean = !GetParam().clean;
  EXPECT_EQ(Utf16ToUtf8Replacing(GetParam().units, &clean), GetParam().bytes);
  EXPECT_EQ(clean, GetParam().clean);
}

// Each lone surrogate becomes U+FFFD, the bytes EF BF BD, and clears the flag. The unit after an
// unpaired high surrogate is not swallowed: D800 followed by a gives the replacement and then a.
// The proper pair D83D DE00 is joined to U+1F600 and takes four bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf16ToUtf8Test,
    ::testing::Values(
        Utf8Row{"ascii", L"abc", "abc", true}, Utf8Row{"two_bytes", L"\x00e9", "\xC3\xA9", true},
        Utf8Row{"pair", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80", true},
        Utf8Row{"lone_low", std::wstring{wchar_t(0xDC00)}, "\xEF\xBF\xBD", false},
        Utf8Row{"high_then_letter", std::wstring{wchar_t(0xD800), L'a'}, "\xEF\xBF\xBD" "a", false},
        Utf8Row{"high_last", std::wstring{L'x', wchar_t(0xD800)}, "x\xEF\xBF\xBD", false},
        Utf8Row{"three_bytes", L"\x20ac", "\xE2\x82\xAC", true},
        Utf8Row{"empty", L"", "", true}),
    [](const ::testing::TestParamInfo<Utf8Row>& info) { return std::string(info.param.name); });

struct ConversionRow {
  const char* name;
  std::wstring wide;
  std::string utf8;
};

class Utf8ConversionTest : public ::testing::TestWithParam<ConversionRow> {};

// The rows hold well-formed text without NULs, because malformed units or an inner NUL would not
// survive the way back.
TEST_P(Utf8ConversionTest, BothWays) {
  const ConversionRow& row = GetParam();
  EXPECT_EQ(Utf16ToUtf8(row.wide), row.utf8);
  EXPECT_EQ(Utf8ToUtf16(row.utf8), row.wide);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ConversionTest,
    ::testing::Values(ConversionRow{"empty", L"", ""}, ConversionRow{"ascii", L"upfile", "upfile"},
                      ConversionRow{"latin", L"r\xe9port", "r\xc3\xa9port"},
                      ConversionRow{"three_bytes", L"\x20ac", "\xe2\x82\xac"},
                      ConversionRow{"pair", L"\xd83d\xde00", "\xf0\x9f\x98\x80"},
                      ConversionRow{"path", L"C:\\Dumps\\a b.zip", "C:\\Dumps\\a b.zip"}),
    [](const ::testing::TestParamInfo<ConversionRow>& info) { return std::string(info.param.name); });

// The explicit lengths put the NUL inside the string objects, yet both conversions end there.
// FromSystemCodePage differs and carries an inner NUL through.
TEST(Utf8Conversion, StopsAtTheFirstNul) {
  EXPECT_EQ(Utf16ToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
  EXPECT_EQ(Utf8ToUtf16(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(Utf16ToUtf8(std::wstring(L"\0x", 2)), "");
  EXPECT_EQ(Utf8ToUtf16(std::string("\0x", 2)), L"");
}

// The literals are split because a hex escape takes in every hex digit that follows: without the
// break, b would become part of the escape.
TEST(Utf8Conversion, MalformedInputDoesNotFail) {
  // The platform replaces what it cannot convert; the text goes on.
  EXPECT_EQ(Utf8ToUtf16("a\xff" "b"), L"a\xfffd" L"b");
  EXPECT_EQ(Utf16ToUtf8(L"a\xd800" L"b"), "a\xef\xbf\xbd" "b");
}

TEST(FormatWide, AdapterAddress) {
  // The bytes in hex are 00 1a 2b 3c 4d 5e. The leading 0 shows that each byte keeps its two
  // digits.
  EXPECT_EQ(FormatWide(L"%02x%02x%02x%02x%02x%02x", 0, 26, 43, 60, 77, 94), L"001a2b3c4d5e");
}

TEST(FormatWide, LengthsAroundTheStackBuffer) {
  // With the terminator, 1023 and 1024 characters need 1024 and 1025 units, the two sides of a
  // 1024-unit buffer. The larger lengths must come back whole as well.
  for (int length : {1023, 1024, 5000, 70000}) {
    std::wstring expected(static_cast<size_t>(length), L'q');
    EXPECT_EQ(FormatWide(L"%ls", expected.c_str()), expected) << length;
  }
}

// U+00C9 and U+00E9 are the same letter in two cases but lie outside ASCII, so they stay
// different. The codes of [ and { differ by 0x20 just as A and a do, so folding without a check
// for letters would make them equal.
TEST(EqualIgnoringAsciiCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(EqualIgnoringAsciiCase(L"C:", L"c:"));
  EXPECT_FALSE(EqualIgnoringAsciiCase(L"\x00c9", L"\x00e9"));
  EXPECT_FALSE(EqualIgnoringAsciiCase(L"[", L"{"));  // 0x5B is not a letter
}

TEST(RandomInRange, StaysInRange) {
  // A range of one value is allowed and gives that value.
  EXPECT_EQ(RandomInRange(5, 5), 5);
  std::set<int32_t> seen;
  for (int i = 0; i < 20000; ++i) {
    int32_t r = RandomInRange(0, 100);
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 100);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 101u);  // every value turns up in 20000 draws
}

TEST(RandomInRange, TheWholeThirtyTwoBitSpreadsOverBothHalves) {
  // 2^32 values: the span must neither wrap to one value nor lose a half.
  std::set<int32_t> seen;
  int negative = 0;
  int low_quarter = 0;
  int high_quarter = 0;
  for (int i = 0; i < 400; ++i) {
    const int32_t r = RandomInRange(-2147483647 - 1, 2147483647);
    seen.insert(r);
    negative += r < 0 ? 1 : 0;
    // Counts draws in the lowest quarter, from -2^31 to just below -2^30. The next line does the
    // same for the highest quarter, from 2^30 up.
    low_quarter += r < -(1 << 30) ? 1 : 0;
    high_quarter += r >= (1 << 30) ? 1 : 0;
  }
  // Among 400 draws from 2^32 values a repeat is very unlikely, so 395 distinct ones leave ample
  // room, while a span that wrapped to a few values would fail.
  EXPECT_GE(seen.size(), 395u);
  EXPECT_GT(negative, 140);  // 200 expected, standard deviation 10
  EXPECT_LT(negative, 260);
  EXPECT_GT(low_quarter, 40);  // 100 expected each
  EXPECT_GT(high_quarter, 40);
}

// Each span holds four values and touches a limit of int32_t, where adding 1 to the upper bound or
// a careless offset would overflow. One check per draw is enough, since the type itself bounds the
// other side.
TEST(RandomInRange, SpansThatEndAtTheLimits) {
  for (int i = 0; i < 200; ++i) {
    EXPECT_GE(RandomInRange(2147483647 - 3, 2147483647), 2147483647 - 3);
    EXPECT_LE(RandomInRange(-2147483647 - 1, -2147483647 + 2), -2147483647 + 2);
  }
}

TEST(RandomBelow, OneAndHugeRanges) {
  for (int i = 0; i < 100; ++i) EXPECT_EQ(RandomBelow(1), 0u);
  // Just above 2^63, so nearly half of all 64-bit values lie outside the range and a missing
  // reduction would show up within 100 draws.
  uint64_t big = (uint64_t{1} << 63) + 12345;
  for (int i = 0; i < 100; ++i) EXPECT_LT(RandomBelow(big), big);
}

TEST(RandomBelow, NoModuloBias) {
  // Reducing a 64-bit draw modulo 3 * 2^62 would give the lowest third of the
  // range half of all draws; an unbiased draw gives it a third.
  const uint64_t range = uint64_t{3} << 62;
  // 2^64 is the range plus one more third, so a modulo would map two raw values onto each result
  // below this mark and one onto each result above it.
  const uint64_t third = uint64_t{1} << 62;
  int low = 0;
  for (int i = 0; i < 3000; ++i) low += RandomBelow(range) < third ? 1 : 0;
  // A biased draw would land near 1500, well past the upper bound. Both bounds are over seven
  // standard deviations from 1000, so an unbiased draw practically never fails.
  EXPECT_GT(low, 800);  // 1000 expected, 26 standard deviation
  EXPECT_LT(low, 1200);
}

}  // namespace
}  // namespace reporter

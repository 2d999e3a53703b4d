/*
 * Checks the conversions between UTF-16 and UTF-8 against fixed pairs, each row in both
 * directions, so a row must survive the round trip unchanged. Embedded NULs and malformed input
 * lose information and therefore have tests of their own, outside the table.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/multipart_upload.h"

namespace reporter {
namespace {

struct ConversionRow {
  const char* name;
  std::wstring wide;
  std::string utf8;
};

class Utf8ConversionTest : public ::testing::TestWithParam<ConversionRow> {};

TEST_P(Utf8ConversionTest, BothWays) {
  const ConversionRow& row = GetParam();
  EXPECT_EQ(Utf16ToUtf8(row.wide), row.utf8);
  EXPECT_EQ(Utf8ToUtf16(row.utf8), row.wide);
}

// The rows cover UTF-8 lengths of one to four bytes. In "pair", the two surrogates form one code
// point: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which takes four bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ConversionTest,
    ::testing::Values(ConversionRow{"empty", L"", ""}, ConversionRow{"ascii", L"upfile", "upfile"},
                      ConversionRow{"latin", L"r\xe9port", "r\xc3\xa9port"},
                      ConversionRow{"three_bytes", L"\x20ac", "\xe2\x82\xac"},
                      ConversionRow{"pair", L"\xd83d\xde00", "\xf0\x9f\x98\x80"},
                      ConversionRow{"path", L"C:\\Dumps\\a b.zip", "C:\\Dumps\\a b.zip"}),
    [](const ::testing::TestParamInfo<ConversionRow>& info) { return std::string(info.param.name); });

// The explicit lengths keep the NUL inside the string; built from the bare literal, the string
// would end before it and the test would prove nothing.
TEST(Utf8Conversion, StopsAtTheFirstNul) {
  EXPECT_EQ(Utf16ToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
  EXPECT_EQ(Utf8ToUtf16(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(Utf16ToUtf8(std::wstring(L"\0x", 2)), "");
  EXPECT_EQ(Utf8ToUtf16(std::string("\0x", 2)), L"");
}

TEST(Utf8Conversion, MalformedInputDoesNotFail) {
  // The platform replaces what it cannot convert; the text goes on.
  EXPECT_EQ(Utf8ToUtf16("a\xff" "b"), L"a\xfffd" L"b");
  // A high surrogate with no partner becomes U+FFFD, three bytes in UTF-8. The literals are split
  // because "b" is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(Utf16ToUtf8(L"a\xd800" L"b"), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace reporter

/*
 * Checks how numbers and texts are read from the [Settings] section of an INI file and when the
 * caller's built-in value is used instead. The table tests write a whole file as raw bytes into a
 * temporary folder and read one key back, so line ends, byte order marks and encodings reach the
 * reader exactly as given. Numbers are held to a strict form and a range, while a text is accepted
 * even when it is empty. The last test pins the file's location to the folder of the running
 * executable.
 */
#include "platform/settings.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace reporter {
namespace {

struct NumberRow {
  const char* name;
  std::string ini;  // the whole file
  uint32_t expected;
};

// Built-in 7, range 0 to 1000.
class ReadNumberSettingTest : public ::testing::TestWithParam<NumberRow> {};

TEST_P(ReadNumberSettingTest, Row) {
  test::TempDir dir;
  const std::wstring ini = dir.Sub(L"reporter.ini");
  ASSERT_TRUE(test::WriteTestFile(ini, GetParam().ini));
  EXPECT_EQ(ReadNumberSetting(ini, L"Number", 7, 0, 1000), GetParam().expected);
}

// A number that is out of range or malformed gives the built-in 7 and is never clamped: 1001 does
// not become 1000. Just digits count, so a sign, a fraction, a hex prefix or a trailing letter
// spoils the value. 4294967296 must not wrap to 0 in 32 bits, since 0 is in range and would be
// taken.
INSTANTIATE_TEST_SUITE_P(
    Values, ReadNumberSettingTest,
    ::testing::Values(
        NumberRow{"plain", "[Settings]\r\nNumber=42\r\n", 42},
        NumberRow{"zero_in_range", "[Settings]\r\nNumber=0\r\n", 0},
        NumberRow{"highest", "[Settings]\r\nNumber=1000\r\n", 1000},
        NumberRow{"past_highest", "[Settings]\r\nNumber=1001\r\n", 7},
        NumberRow{"leading_zeros", "[Settings]\r\nNumber=0042\r\n", 42},
        NumberRow{"blanks_around_are_the_file_format's", "[Settings]\r\nNumber =  42 \r\n", 42},
        NumberRow{"key_in_other_case", "[settings]\r\nnUMBER=42\r\n", 42},
        NumberRow{"empty", "[Settings]\r\nNumber=\r\n", 7},
        NumberRow{"sign", "[Settings]\r\nNumber=+42\r\n", 7},
        NumberRow{"negative", "[Settings]\r\nNumber=-1\r\n", 7},
        NumberRow{"fraction", "[Settings]\r\nNumber=4.5\r\n", 7},
        NumberRow{"trailing_text", "[Settings]\r\nNumber=42s\r\n", 7},
        NumberRow{"hex", "[Settings]\r\nNumber=0x10\r\n", 7},
        NumberRow{"past_32_bits", "[Settings]\r\nNumber=4294967296\r\n", 7},
        NumberRow{"other_section", "[Other]\r\nNumber=42\r\n", 7},
        NumberRow{"absent", "[Settings]\r\nOther=42\r\n", 7},
        NumberRow{"garbage_file", std::string("\0\xff\xfe[[=\r\n", 9), 7}),
    [](const ::testing::TestParamInfo<NumberRow>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, and one row
      // name holds an apostrophe. The cast is needed because isalnum is undefined for negative
      // char values.
      std::string name = info.param.name;
      for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// The forms of reporter.ini that people write by hand or that editors save.
struct FormRow {
  const char* name;
  std::string ini;  // the whole file, as bytes
  std::wstring expected;
};

// Puts the byte order mark first and then two bytes per unit. U+00FC becomes FC 00 in
// little-endian and 00 FC in big-endian order.
std::string Utf16(const std::wstring& text, bool big_endian) {
  std::string bytes = big_endian ? "\xfe\xff" : "\xff\xfe";
  for (wchar_t unit : text) {
    const char low = static_cast<char>(unit & 0xff);
    const char high = static_cast<char>(unit >> 8);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

class ReadTextSettingFormTest : public ::testing::TestWithParam<FormRow> {};

TEST_P(ReadTextSettingFormTest, Row) {
  test::TempDir dir;
  const std::wstring ini = dir.Sub(L"reporter.ini");
  ASSERT_TRUE(test::WriteTestFile(ini, GetParam().ini));
  EXPECT_EQ(ReadTextSetting(ini, L"ReportEndpointUrl", L"built-in"), GetParam().expected);
}

// All forms of the same setting must give the same text: any line end or none at the end of the
// file, any case, blanks around names and value, and quotes, which are stripped. The rows with a
// byte order mark carry U+00FC, so reading them in a wrong encoding would change the result.
INSTANTIATE_TEST_SUITE_P(
    Forms, ReadTextSettingFormTest,
    ::testing::Values(
        FormRow{"crlf", "[Settings]\r\nReportEndpointUrl=http://a/\r\n", L"http://a/"},
        FormRow{"lf", "[Settings]\nReportEndpointUrl=http://a/\n", L"http://a/"},
        FormRow{"cr", "[Settings]\rReportEndpointUrl=http://a/\r", L"http://a/"},
        FormRow{"no_last_line_end", "[Settings]\r\nReportEndpointUrl=http://a/", L"http://a/"},
        FormRow{"names_in_any_case", "[SETTINGS]\r\nreportendpointurl=http://a/\r\n",
                L"http://a/"},
        FormRow{"spaces_around", "[ Settings ]\r\n  ReportEndpointUrl  =  http://a/  \r\n",
                L"http://a/"},
        FormRow{"quoted", "[Settings]\r\nReportEndpointUrl=\"http://a/\"\r\n", L"http://a/"},
        FormRow{"utf8_with_bom", "\xef\xbb\xbf[Settings]\r\nReportEndpointUrl=http://z\xc3\xbcrich/\r\n",
                L"http://z\u00fcrich/"},
        FormRow{"utf16le_with_bom",
                Utf16(L"[Settings]\r\nReportEndpointUrl=http://z\u00fcrich/\r\n", false),
                L"http://z\u00fcrich/"},
        FormRow{"utf16be_with_bom",
                Utf16(L"[Settings]\r\nReportEndpointUrl=http://z\u00fcrich/\r\n", true),
                L"http://z\u00fcrich/"},
        FormRow{"other_section_only", "[Other]\r\nReportEndpointUrl=http://a/\r\n", L"built-in"}),
    [](const ::testing::TestParamInfo<FormRow>& info) { return std::string(info.param.name); });

TEST(ReadNumberSetting, NoFileKeepsTheBuiltInValue) {
  test::TempDir dir;
  EXPECT_EQ(ReadNumberSetting(dir.Sub(L"missing.ini"), L"Number", 7, 0, 1000), 7u);
  // An empty path is treated like a missing file.
  EXPECT_EQ(ReadNumberSetting(std::wstring(), L"Number", 7, 0, 1000), 7u);
}

TEST(ReadNumberSetting, LowestBoundHolds) {
  test::TempDir dir;
  const std::wstring ini = dir.Sub(L"reporter.ini");
  ASSERT_TRUE(test::WriteTestFile(ini, "[Settings]\r\nNumber=0\r\n"));
  // 0 is well formed but lies below the lowest allowed value 1, so the built-in 6 is returned and
  // not the bound.
  EXPECT_EQ(ReadNumberSetting(ini, L"Number", 6, 1, 100), 6u);
}

// A key that is present with nothing after the equals sign gives an empty text, so a user can
// blank out a built-in value. ReadNumberSetting differs: there an empty value keeps the built-in
// number.
TEST(ReadTextSetting, PresentEmptyValueOverrides) {
  test::TempDir dir;
  const std::wstring ini = dir.Sub(L"reporter.ini");
  ASSERT_TRUE(test::WriteTestFile(ini, "[Settings]\r\nText=\r\nOther=x\r\n"));
  EXPECT_EQ(ReadTextSetting(ini, L"Text", L"built-in"), L"");
  EXPECT_EQ(ReadTextSetting(ini, L"Missing", L"built-in"), L"built-in");
  EXPECT_EQ(ReadTextSetting(ini, L"other", L"built-in"), L"x");
}

TEST(SettingsFilePath, BesideTheExecutable) {
  wchar_t module[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, module, MAX_PATH), 0u);
  std::wstring expected(module);
  expected.resize(expected.rfind(L'\\') + 1);
  EXPECT_EQ(SettingsFilePath(), expected + L"reporter.ini");
}

}  // namespace
}  // namespace reporter

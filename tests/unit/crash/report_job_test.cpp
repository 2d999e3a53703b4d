#include "crash/report_job.h"

#include <gtest/gtest.h>

#include <string>

namespace reporter {
namespace {

struct AddressRow {
  const char* name;
  std::string text;
  uint32_t value;
};

class ParseExceptionAddressTest : public ::testing::TestWithParam<AddressRow> {};

TEST_P(ParseExceptionAddressTest, Row) {
  EXPECT_EQ(ParseExceptionAddress(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseExceptionAddressTest,
    ::testing::Values(
        AddressRow{"absent", "", 0}, AddressRow{"plain", "16513384", 16513384},
        AddressRow{"int_max", "2147483647", 0x7FFFFFFFu},
        AddressRow{"two_to_31", "2147483648", 0x80000000u},
        AddressRow{"upper_half", "2180972544", 2180972544u},
        AddressRow{"top", "4294967295", 0xFFFFFFFFu},
        AddressRow{"plus_sign", "+3000000000", 3000000000u},
        AddressRow{"digits_before_bad_unit", "3000000000x", 3000000000u},
        AddressRow{"negative_form", "-2114094752", 2180872544u},
        AddressRow{"int_min", "-2147483648", 0x80000000u},
        // Beyond 32 bits the value is clamped as every number switch is.
        AddressRow{"above_32_bits", "4294967296", 0x7FFFFFFFu},
        AddressRow{"far_above", "99999999999999999999", 0x7FFFFFFFu},
        AddressRow{"below_int_min", "-2147483649", 0x80000000u},
        AddressRow{"not_a_number", "abc", 0}, AddressRow{"hex_is_not_read", "0x1000", 0},
        AddressRow{"leading_space", " 3000000000", 3000000000u}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameRow {
  const char* name;
  std::wstring text;
  std::wstring part;
};

class FolderNamePartTest : public ::testing::TestWithParam<NameRow> {};

TEST_P(FolderNamePartTest, Row) { EXPECT_EQ(FolderNamePart(GetParam().text), GetParam().part); }

INSTANTIATE_TEST_SUITE_P(
    Table, FolderNamePartTest,
    ::testing::Values(NameRow{"plain", L"renderer", L"renderer"},
                      NameRow{"version", L"1.2.3.4", L"1.2.3.4"}, NameRow{"empty", L"", L""},
                      NameRow{"separators", L"..\\..\\x/y", L".._.._x_y"},
                      NameRow{"drive_and_stream", L"C:x", L"C_x"},
                      NameRow{"wildcards_and_quotes", L"*?\"<>|", L"______"},
                      NameRow{"control_units", std::wstring(L"a\tb\x01", 4), L"a_b_"},
                      NameRow{"non_ascii_kept", L"caf\u00e9 \u4e2d", L"caf\u00e9 \u4e2d"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reporter

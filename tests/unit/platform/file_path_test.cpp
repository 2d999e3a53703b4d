/*
 * Pins down the path and file name rules as pure text work: no test touches the disk, so the
 * results depend on the strings alone. Tables hold the larger sets of rules; each row gives an
 * input and the expected text or answer, and one parameterized body makes the call. Parent,
 * LastComponent and Join give a result to read through Text, while TrimTrailingSeparators changes
 * the path it is called on. Constructing a FilePath already cuts its text at the first NUL.
 */
#include "platform/file_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reporter {
namespace {

// Lets three operations share one table; a new value needs its own case in the switch below, or
// its rows would check nothing.
enum class Op { kParent, kLastComponent, kTrim };

struct UnaryRow {
  const char* name;
  Op op;
  std::wstring input;
  std::wstring expected;
};

class FilePathUnaryTest : public ::testing::TestWithParam<UnaryRow> {};

TEST_P(FilePathUnaryTest, Row) {
  const UnaryRow& row = GetParam();
  FilePath path(row.input);
  switch (row.op) {
    case Op::kParent:
      EXPECT_EQ(path.Parent().Text(), row.expected);
      break;
    case Op::kLastComponent:
      EXPECT_EQ(path.LastComponent().Text(), row.expected);
      break;
    case Op::kTrim:
      path.TrimTrailingSeparators();
      EXPECT_EQ(path.Text(), row.expected);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilePathUnaryTest,
    ::testing::Values(
        UnaryRow{"parent_of_empty", Op::kParent, L"", L"."},
        UnaryRow{"parent_of_name", Op::kParent, L"a", L"."},
        UnaryRow{"parent_of_dot", Op::kParent, L".", L"."},
        UnaryRow{"parent_of_file", Op::kParent, L"C:\\dir\\x.log", L"C:\\dir"},
        UnaryRow{"parent_of_folder", Op::kParent, L"C:\\dir", L"C:\\"},
        UnaryRow{"parent_of_root", Op::kParent, L"C:\\", L"C:\\"},
        UnaryRow{"parent_of_drive_relative", Op::kParent, L"C:x.log", L"C:"},
        UnaryRow{"parent_of_share", Op::kParent, L"\\\\srv\\share", L"\\\\srv"},
        UnaryRow{"parent_of_server", Op::kParent, L"\\\\srv", L"\\\\"},
        UnaryRow{"parent_with_trailing", Op::kParent, L"dir\\sub\\\\\\", L"dir"},
        UnaryRow{"parent_slashes", Op::kParent, L"a/b/c", L"a/b"},
        UnaryRow{"parent_of_rooted", Op::kParent, L"\\x", L"\\"},
        UnaryRow{"last_of_file", Op::kLastComponent, L"C:\\dir\\x.log", L"x.log"},
        UnaryRow{"last_of_root", Op::kLastComponent, L"C:\\", L"\\"},
        UnaryRow{"last_of_drive", Op::kLastComponent, L"C:", L""},
        UnaryRow{"last_trailing", Op::kLastComponent, L"dir\\sub\\", L"sub"},
        UnaryRow{"last_of_name", Op::kLastComponent, L"name", L"name"},
        UnaryRow{"trim_three_slashes", Op::kTrim, L"///", L"/"},
        UnaryRow{"trim_keeps_pair", Op::kTrim, L"\\\\", L"\\\\"},
        UnaryRow{"trim_keeps_pair_after_drive", Op::kTrim, L"C:\\\\", L"C:\\\\"},
        UnaryRow{"trim_four_to_one", Op::kTrim, L"\\\\\\\\", L"\\"},
        UnaryRow{"trim_after_name", Op::kTrim, L"a\\b\\/\\", L"a\\b"},
        UnaryRow{"trim_single_root", Op::kTrim, L"\\", L"\\"}),
    [](const ::testing::TestParamInfo<UnaryRow>& info) { return std::string(info.param.name); });

struct JoinRow {
  const char* name;
  std::wstring base;
  std::wstring component;
  std::wstring expected;
};

class FilePathJoinTest : public ::testing::TestWithParam<JoinRow> {};

TEST_P(FilePathJoinTest, Row) {
  EXPECT_EQ(FilePath(GetParam().base).Join(GetParam().component).Text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilePathJoinTest,
    ::testing::Values(JoinRow{"folder", L"C:\\dir", L"x.log", L"C:\\dir\\x.log"},
                      JoinRow{"folder_trailing", L"C:\\dir\\\\", L"x.log", L"C:\\dir\\x.log"},
                      JoinRow{"root", L"C:\\", L"x.log", L"C:\\x.log"},
                      JoinRow{"drive_only", L"C:", L"x.log", L"C:x.log"},
                      JoinRow{"empty_base", L"", L"x.log", L"x.log"},
                      JoinRow{"dot_base", L".", L"x.log", L"x.log"},
                      JoinRow{"empty_component", L"C:\\dir\\", L"", L"C:\\dir"},
                      JoinRow{"dot_and_empty", L".", L"", L""},
                      JoinRow{"nul_in_component", L"C:\\d", std::wstring(L"ab\0cd", 5), L"C:\\d\\ab"},
                      JoinRow{"absolute_component_kept", L"a", L"\\b", L"a\\\\b"},
                      JoinRow{"parent_component_kept", L"a", L"..", L"a\\.."}),
    [](const ::testing::TestParamInfo<JoinRow>& info) { return std::string(info.param.name); });

TEST(FilePath, ConstructionCutsAtNul) {
  // There is no terminator at the end, so the length of 4 has to be passed.
  const wchar_t raw[] = {L'a', L'b', L'\0', L'c'};
  EXPECT_EQ(FilePath(raw, 4).Text(), L"ab");
  EXPECT_EQ(FilePath(std::wstring(L"x\0y", 3)).Text(), L"x");
}

TEST(FilePath, JoinAsciiWidensBytes) {
  EXPECT_EQ(FilePath(L"C:\\w").JoinAscii("zarnwifi_upload.log").Text(), L"C:\\w\\zarnwifi_upload.log");
}

TEST(FilePath, Components) {
  using V = std::vector<std::wstring>;
  EXPECT_EQ(FilePath(L"C:\\a\\b").Components(), (V{L"C:", L"\\", L"a", L"b"}));
  EXPECT_EQ(FilePath(L"a/b").Components(), (V{L"a", L"b"}));
  EXPECT_EQ(FilePath(L"").Components(), V{});
  EXPECT_EQ(FilePath(L"\\\\srv\\share\\f").Components(), (V{L"\\\\", L"srv", L"share", L"f"}));
  // The drive is split off even without a separator, which leaves .. as a component of its own.
  EXPECT_EQ(FilePath(L"C:..\\x").Components(), (V{L"C:", L"..", L"x"}));
}

struct ParentRefRow {
  const char* name;
  std::wstring path;
  bool expected;
};

class HasParentReferenceTest : public ::testing::TestWithParam<ParentRefRow> {};

TEST_P(HasParentReferenceTest, Row) {
  EXPECT_EQ(FilePath(GetParam().path).HasParentReference(), GetParam().expected);
}

// In these rows a component counts as a parent reference when it holds nothing but dots and
// blanks, with two dots side by side: a dot, a space and two dots do, a dot, a space and a dot do
// not, and ..b is an ordinary name. A test for exactly two dots would miss four of the rows.
INSTANTIATE_TEST_SUITE_P(
    Table, HasParentReferenceTest,
    ::testing::Values(ParentRefRow{"drive_relative", L"C:..\\x", true},
                      ParentRefRow{"dots_then_letter", L"a\\..b\\c", false},
                      ParentRefRow{"two_dots", L"a\\..\\c", true},
                      ParentRefRow{"three_dots", L"a\\...\\c", true},
                      ParentRefRow{"space_two_dots", L"a\\ ..\\c", true},
                      ParentRefRow{"dot_space_two_dots", L"a\\. ..\\c", true},
                      ParentRefRow{"dot_space_dot", L"a\\. .\\c", false},
                      ParentRefRow{"trailing", L"C:\\x\\..", true},
                      ParentRefRow{"slash_form", L"x/../y", true},
                      ParentRefRow{"tab_dots", L"x\\\t..\\y", true},
                      ParentRefRow{"plain", L"C:\\dir\\file.log", false},
                      ParentRefRow{"single_dot", L".\\file", false}),
    [](const ::testing::TestParamInfo<ParentRefRow>& info) { return std::string(info.param.name); });

TEST(EqualIgnoringDriveCase, OnlyTheDriveLetterFolds) {
  EXPECT_TRUE(EqualIgnoringDriveCase(L"c:\\Dir", L"C:\\Dir"));
  EXPECT_FALSE(EqualIgnoringDriveCase(L"c:\\dir", L"C:\\Dir"));
  // Without a colon there is no drive letter, so ab and AB differ.
  EXPECT_FALSE(EqualIgnoringDriveCase(L"ab", L"AB"));
  EXPECT_TRUE(EqualIgnoringDriveCase(L"ab", L"ab"));
}

TEST(FilePath, LongPathsStayLinear) {
  // 32,767 units in 16,383 components: the operations must come back, and
  // the parent reference at the end must be seen.
  std::wstring text;
  while (text.size() < 32760) text += L"a\\";
  // The loop stops at 32,760 units, which is 16,380 folders, so only a scan that reaches the very
  // end finds the reference.
  text += L"..";
  FilePath path(text);
  EXPECT_TRUE(path.HasParentReference());
  EXPECT_EQ(path.LastComponent().Text(), L"..");
}

struct NameRow {
  const char* name;
  std::wstring text;
  bool plain;
  std::wstring replaced;
};

class PlainFileNameTest : public ::testing::TestWithParam<NameRow> {};

// The two answers are independent: for an empty text, a dot and two dots, ToPlainFileName returns
// the input although IsPlainFileName refuses it. A caller that replaces characters still has to
// check the result.
TEST_P(PlainFileNameTest, Row) {
  const NameRow& row = GetParam();
  EXPECT_EQ(IsPlainFileName(row.text), row.plain);
  EXPECT_EQ(ToPlainFileName(row.text), row.replaced);
}

// Each refused character becomes one underscore, so the length stays the same: ..\..\x/y turns
// into .._.._x_y, where the dots remain and no separator does. Non-ASCII letters and spaces are
// left alone.
INSTANTIATE_TEST_SUITE_P(
    Table, PlainFileNameTest,
    ::testing::Values(NameRow{"ordinary", L"setup.log", true, L"setup.log"},
                      NameRow{"non_ascii", L"\u00e9t\u00e9.log", true, L"\u00e9t\u00e9.log"},
                      NameRow{"leading_dots", L"..log", true, L"..log"},
                      NameRow{"empty", L"", false, L""},
                      NameRow{"dot", L".", false, L"."},
                      NameRow{"dot_dot", L"..", false, L".."},
                      NameRow{"stream", L"a.log:s", false, L"a.log_s"},
                      NameRow{"wildcards", L"*.l?g", false, L"_.l_g"},
                      NameRow{"separators", L"a\\b/c", false, L"a_b_c"},
                      NameRow{"reserved", L"a\"<>|", false, L"a____"},
                      NameRow{"control", std::wstring(L"a\tb\x01", 4), false, L"a_b_"},
                      NameRow{"process_type", L"renderer", true, L"renderer"},
                      NameRow{"version", L"1.2.3.4", true, L"1.2.3.4"},
                      NameRow{"climbing_out", L"..\\..\\x/y", false, L".._.._x_y"},
                      NameRow{"drive", L"C:x", false, L"C_x"},
                      NameRow{"all_reserved", L"*?\"<>|", false, L"______"},
                      NameRow{"non_ascii_and_space", L"caf\u00e9 \u4e2d", true, L"caf\u00e9 \u4e2d"}),
    [](const ::testing::TestParamInfo<NameRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reporter

/*
 * Checks how CommandLine turns arguments into a table of switches and a rebuilt list of items,
 * from a ready list or from one text that must be split first. Tables of rows drive both parsers
 * and compare the whole result, so an extra or misplaced entry fails as well as a missing one. In
 * the rebuilt list the program path comes first, then the switches in the order given, then the
 * loose arguments. Lookups answer from the latest parse. Other tests take the helpers that split a
 * switch, trim blanks and order names by themselves.
 */
#include "cmdline/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reporter {
namespace {

// Names are narrow and values wide, as in the switch table. Rows list them in the table's sorted
// order, because the tests compare by position.
struct Expected {
  const char* name;
  std::wstring value;
};

struct ListRow {
  const char* label;
  std::vector<std::wstring> args;  // after the program path
  std::vector<Expected> switches;  // the whole table, in name order
  std::vector<std::wstring> items;  // after the program path
  size_t loose = 0;                 // how many of those are loose arguments
};

class ParseListTest : public ::testing::TestWithParam<ListRow> {};

TEST_P(ParseListTest, Row) {
  const ListRow& row = GetParam();
  std::vector<std::wstring> list{L"C:\\app\\reporter.exe"};
  list.insert(list.end(), row.args.begin(), row.args.end());
  CommandLine cl;
  cl.ParseList(list);

  // Has to stop the test on a mismatch, because the loop below uses the table's position as an
  // index into the row.
  ASSERT_EQ(cl.switch_table().size(), row.switches.size());
  size_t i = 0;
  for (const auto& entry : cl.switch_table()) {
    EXPECT_EQ(entry.first, row.switches[i].name);
    EXPECT_EQ(entry.second, row.switches[i].value);
    EXPECT_TRUE(cl.Contains(row.switches[i].name));
    ++i;
  }
  // Skipping the first item is valid because a parse leaves at least the program path, even if
  // that is empty.
  std::vector<std::wstring> items(cl.items().begin() + 1, cl.items().end());
  EXPECT_EQ(items, row.items);
  EXPECT_EQ(cl.items()[0], L"C:\\app\\reporter.exe");
  // The index of the first loose argument. In loose_between_switches the list is the program,
  // --a=1, --b=2 and x, so 4 items less 1 loose one gives 3.
  EXPECT_EQ(cl.first_argument(), cl.items().size() - row.loose);
}

// Items are rebuilt and not just copied: --Type=Dump-Process returns with its name in lower case
// and its value unchanged, and --flag= loses its separator. The prefix is kept as typed, whether
// one hyphen, two or a slash. Only the first separator splits, so --a=b=c has the value b=c. After
// a bare -- nothing is a switch, and the marker itself counts as loose, which gives 2 in
// marker_ends_switches. An element of blanks alone becomes an empty loose argument.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseListTest,
    ::testing::Values(
        ListRow{"double_hyphen", {L"--type=dump-process"}, {{"type", L"dump-process"}},
                {L"--type=dump-process"}},
        ListRow{"single_hyphen", {L"-type=dump-process"}, {{"type", L"dump-process"}},
                {L"-type=dump-process"}},
        ListRow{"slash", {L"/type=dump-process"}, {{"type", L"dump-process"}},
                {L"/type=dump-process"}},
        ListRow{"case_folded_name_kept_value", {L"--Type=Dump-Process"},
                {{"type", L"Dump-Process"}}, {L"--type=Dump-Process"}},
        ListRow{"value_holds_separator", {L"--a=b=c"}, {{"a", L"b=c"}}, {L"--a=b=c"}},
        ListRow{"runs_of_separators", {L"--a==="}, {{"a", L"=="}}, {L"--a==="}},
        ListRow{"no_separator", {L"--flag"}, {{"flag", L""}}, {L"--flag"}},
        ListRow{"empty_value", {L"--flag="}, {{"flag", L""}}, {L"--flag"}},
        ListRow{"last_wins", {L"--x=1", L"--x=2"}, {{"x", L"2"}}, {L"--x=1", L"--x=2"}},
        ListRow{"marker_ends_switches", {L"--a=1", L"--", L"--y=1"}, {{"a", L"1"}},
                {L"--a=1", L"--", L"--y=1"}, 2},
        ListRow{"bare_prefixes", {L"-", L"/"}, {}, {L"-", L"/"}, 2},
        ListRow{"three_hyphens", {L"---x=1"}, {{"-x", L"1"}}, {L"---x=1"}},
        ListRow{"empty_name", {L"--=v"}, {{"", L"v"}}, {L"--=v"}},
        ListRow{"trimmed_element", {L"  --pid=12  "}, {{"pid", L"12"}}, {L"--pid=12"}},
        ListRow{"inner_blank_kept", {L"--log-file=C:\\a b\\x.log "},
                {{"log-file", L"C:\\a b\\x.log"}}, {L"--log-file=C:\\a b\\x.log"}},
        ListRow{"loose_between_switches", {L"--a=1", L"x", L"--b=2"},
                {{"a", L"1"}, {"b", L"2"}}, {L"--a=1", L"--b=2", L"x"}, 1},
        ListRow{"only_arguments", {L"x", L"y"}, {}, {L"x", L"y"}, 2},
        ListRow{"non_ascii_value", {L"--v=caf\u00e9"}, {{"v", L"caf\u00e9"}}, {L"--v=caf\u00e9"}},
        ListRow{"blank_element", {L"\u3000\u00a0"}, {}, {L""}, 1}),
    [](const ::testing::TestParamInfo<ListRow>& info) { return info.param.label; });

TEST(CommandLineTest, LookupsOfAbsentAndPresentSwitches) {
  CommandLine cl;
  cl.ParseList({L"p", L"--pid=12", L"--v=caf\u00e9", L"--flag", L"--dump-file=C:\\x.dmp"});
  EXPECT_FALSE(cl.Contains("absent"));
  EXPECT_FALSE(cl.Contains("Pid"));  // the name asked for is not folded
  // A null name is a legal question and counts as absent.
  EXPECT_FALSE(cl.Contains(nullptr));
  EXPECT_EQ(cl.WideValue("absent"), L"");
  EXPECT_EQ(cl.AsciiValue("absent"), "");
  EXPECT_EQ(cl.AsciiValue("pid"), "12");
  EXPECT_EQ(cl.WideValue("v"), L"caf\u00e9");
  // A value that does not fit ASCII comes back empty here, not with characters replaced, while
  // WideValue above still gives it whole.
  EXPECT_EQ(cl.AsciiValue("v"), "");
  EXPECT_TRUE(cl.Contains("flag"));
  // Same result as for an absent switch, so a caller who must tell the two apart has to ask
  // Contains.
  EXPECT_EQ(cl.WideValue("flag"), L"");
  EXPECT_EQ(cl.PathValue("dump-file").Text(), L"C:\\x.dmp");
  EXPECT_EQ(cl.PathValue("absent").Text(), L"");
}

TEST(CommandLineTest, NonAsciiNameCannotAliasAnAsciiName) {
  // U+0174 and U+0165 have the low bytes of "t" and "e"; a name holding them
  // must not be found as "type".
  CommandLine cl;
  cl.ParseList({L"p", L"--\u0174yp\u0165=dump-process"});
  EXPECT_FALSE(cl.Contains("type"));
  EXPECT_FALSE(cl.Contains("Type"));
  // The switch is kept and not thrown away. It merely has a name that differs from "type".
  ASSERT_EQ(cl.switch_table().size(), 1u);
  // U+0174 is a capital letter with a lower-case form, yet it returns unchanged, so folding of
  // names stops at ASCII.
  EXPECT_EQ(cl.items()[1], L"--\u0174yp\u0165=dump-process");  // rebuilt whole
}

TEST(CommandLineTest, ParseListResetsEarlierState) {
  CommandLine cl;
  cl.ParseList({L"p", L"--a=1", L"x"});
  cl.ParseList({L"q", L"--b=2"});
  EXPECT_FALSE(cl.Contains("a"));
  EXPECT_EQ(cl.WideValue("b"), L"2");
  EXPECT_EQ(cl.items(), (std::vector<std::wstring>{L"q", L"--b=2"}));
  // Without loose arguments the index equals the number of items, one past the last, so check it
  // against the size before using it.
  EXPECT_EQ(cl.first_argument(), 2u);
  // Even an empty list leaves one empty program path, which keeps items()[0] valid.
  cl.ParseList({});
  EXPECT_EQ(cl.items(), std::vector<std::wstring>{L""});
  EXPECT_TRUE(cl.switch_table().empty());
}

TEST(CommandLineTest, ProgramPathIsCutAtNulAndTrimmed) {
  CommandLine cl;
  // The explicit length of 14 carries the text past its NUL: one blank, 8 characters of path, the
  // NUL and 4 more. Without it the string would end at the NUL and the cut would go untested.
  cl.ParseList({std::wstring(L" C:\\a.exe\0junk", 14)});
  EXPECT_EQ(cl.items()[0], L"C:\\a.exe");
}

// The program path has its own field here because it is split out of the text, where quotes can
// matter, instead of being handed over as an element.
struct TextRow {
  const char* label;
  std::wstring text;
  std::wstring program;
  std::vector<Expected> switches;
  std::vector<std::wstring> items;
};

class ParseTextTest : public ::testing::TestWithParam<TextRow> {};

// ParseText goes through the system splitter: quotes and backslashes.
TEST_P(ParseTextTest, Row) {
  const TextRow& row = GetParam();
  CommandLine cl;
  cl.ParseText(row.text);
  EXPECT_EQ(cl.items()[0], row.program);
  ASSERT_EQ(cl.switch_table().size(), row.switches.size());
  size_t i = 0;
  for (const auto& entry : cl.switch_table()) {
    EXPECT_EQ(entry.first, row.switches[i].name);
    EXPECT_EQ(entry.second, row.switches[i].value);
    ++i;
  }
  std::vector<std::wstring> items(cl.items().begin() + 1, cl.items().end());
  EXPECT_EQ(items, row.items);
}

// CommandLineToArgvW gives the running program's own path for an empty string, but the first two
// rows require an empty program path. In backslashes_before_quote the text ends in two backslashes
// and a quote, which stand for one backslash and the closing quote. An unbalanced quote runs to
// the end of the text, so the blank in it stays in the value.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTextTest,
    ::testing::Values(
        TextRow{"blank_only", L" \t\u3000 ", L"", {}, {}},
        TextRow{"empty", L"", L"", {}, {}},
        TextRow{"quoted_program", L"\"C:\\Program Files\\r.exe\" --pid=7",
                L"C:\\Program Files\\r.exe", {{"pid", L"7"}}, {L"--pid=7"}},
        TextRow{"quoted_value", L"r.exe \"--log-file=C:\\a b\\d.log\"", L"r.exe",
                {{"log-file", L"C:\\a b\\d.log"}}, {L"--log-file=C:\\a b\\d.log"}},
        TextRow{"quoted_padding", L"r.exe \"  --pid=12  \"", L"r.exe", {{"pid", L"12"}},
                {L"--pid=12"}},
        TextRow{"escaped_quote", L"r.exe --v=a\\\"b", L"r.exe", {{"v", L"a\"b"}},
                {L"--v=a\"b"}},
        TextRow{"backslashes_before_quote", L"r.exe \"--v=C:\\dir\\\\\"", L"r.exe",
                {{"v", L"C:\\dir\\"}}, {L"--v=C:\\dir\\"}},
        TextRow{"unbalanced_quote", L"r.exe \"--v=a b", L"r.exe", {{"v", L"a b"}},
                {L"--v=a b"}}),
    [](const ::testing::TestParamInfo<TextRow>& info) { return info.param.label; });

TEST(CommandLineTest, LongValueComesBackWhole) {
  // The value has 32755 characters and the text before it 13, so the parser gets 32768 in one
  // piece. A fixed buffer for anything shorter would cut the value.
  std::wstring value(32767 - 12, L'x');
  CommandLine cl;
  cl.ParseText(L"r.exe --sync=" + value);
  EXPECT_EQ(cl.WideValue("sync"), value);
  EXPECT_EQ(cl.AsciiValue("sync").size(), value.size());
}

// The prefix length is expected even where the text is no switch: "--" has a prefix of 2 but
// nothing after it.
struct PieceRow {
  std::wstring text;
  size_t prefix;
  bool is_switch;
  std::wstring switch_text;
  std::wstring value;
};

class SplitSwitchTest : public ::testing::TestWithParam<PieceRow> {};

TEST_P(SplitSwitchTest, Row) {
  const PieceRow& row = GetParam();
  EXPECT_EQ(PrefixLength(row.text), row.prefix);
  // switch_text keeps its prefix, and for anything that is not a switch both texts are empty.
  SplitSwitchResult split = SplitSwitch(row.text);
  EXPECT_EQ(split.is_switch, row.is_switch);
  EXPECT_EQ(split.switch_text, row.switch_text);
  EXPECT_EQ(split.value, row.value);
}

// At most two hyphens form the prefix, so the third in ---a belongs to the name. A bare prefix is
// not a switch, but "-=" is one with an empty name, because something follows the prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitSwitchTest,
    ::testing::Values(PieceRow{L"--a=b", 2, true, L"--a", L"b"},
                      PieceRow{L"-a", 1, true, L"-a", L""},
                      PieceRow{L"/a=", 1, true, L"/a", L""},
                      PieceRow{L"---a", 2, true, L"---a", L""},
                      PieceRow{L"--", 2, false, L"", L""},
                      PieceRow{L"-", 1, false, L"", L""},
                      PieceRow{L"/", 1, false, L"", L""},
                      PieceRow{L"a=b", 0, false, L"", L""},
                      PieceRow{L"", 0, false, L"", L""},
                      PieceRow{L"-=", 1, true, L"-", L""}));

TEST(TrimBlankTest, EveryBlankUnitIsTrimmedAndNoOther) {
  const wchar_t blanks[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                            0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  int count = 0;
  // The counter is wider than 16 bits so that it can pass 0xFFFF. A 16-bit one would wrap to 0 and
  // the loop would not end.
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    if (IsCommandLineBlank(static_cast<wchar_t>(u))) ++count;
  }
  // The array holds 25 different units. This count, with the check of each one below, proves that
  // no other unit is taken as blank.
  EXPECT_EQ(count, 25);
  for (wchar_t b : blanks) {
    EXPECT_TRUE(IsCommandLineBlank(b)) << static_cast<unsigned>(b);
    // The blank between the letters must survive, since trimming works on the two ends.
    EXPECT_EQ(TrimBlank(std::wstring(1, b) + L"a" + b + L"b" + b), std::wstring(L"a") + b + L"b");
  }
  EXPECT_EQ(TrimBlank(L"\u200B x \u200B"), L"\u200B x \u200B");  // zero width space is not blank
  EXPECT_EQ(TrimBlank(L""), L"");
}

TEST(SwitchNameLessTest, OrdersBytesUnsignedAndPrefixesFirst) {
  SwitchNameLess less;
  EXPECT_TRUE(less("a", "ab"));
  EXPECT_FALSE(less("ab", "a"));
  EXPECT_TRUE(less("z", "\xC3\xA9"));  // 0x7A before 0xC3 when unsigned
  // Equal names must not be less than each other: an ordered container relies on that to recognise
  // a name it already holds.
  EXPECT_FALSE(less("a", "a"));
  EXPECT_TRUE(less("", "a"));
}

TEST(CommandLineTest, WideValuesGivesEveryValueOfARepeatedSwitchInOrder) {
  CommandLine command_line;
  command_line.ParseList({L"reporter.exe", L"--attachment=C:\\a.log", L"/ATTACHMENT=b", L"--attachments=no",
                          L"-attachment", L"--attach=no", L"loose", L"--", L"--attachment=after"});
  // The name must match in full after folding, so /ATTACHMENT=b counts while --attachments and
  // --attach do not. The switch without a value adds an empty entry, and the one after the --
  // marker is a loose argument.
  EXPECT_EQ(command_line.WideValues("attachment"), (std::vector<std::wstring>{L"C:\\a.log", L"b", L""}));
  // The single lookup gives the last, as ever.
  EXPECT_EQ(command_line.WideValue("attachment"), L"");
  EXPECT_TRUE(command_line.WideValues("absent").empty());
}

}  // namespace
}  // namespace reporter

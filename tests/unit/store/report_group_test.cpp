#include "store/report_group.h"

#include <gtest/gtest.h>

#include <string>

namespace reporter {
namespace {

const std::wstring kGuid = L"00112233445566778899aabbccddeeff";
const std::wstring kName = L"browser_renderer_1.2.3_machine_" + kGuid + L"_0";

struct EntryRow {
  const char* name;
  std::wstring entry;
  bool is_folder;
  bool belongs;
  std::wstring report_name;  // when it belongs
  GroupPart part;
};

class ParseGroupEntryTest : public ::testing::TestWithParam<EntryRow> {};

TEST_P(ParseGroupEntryTest, Row) {
  const EntryRow& row = GetParam();
  GroupEntry entry;
  ASSERT_EQ(ParseGroupEntry(row.entry, row.is_folder, &entry), row.belongs);
  if (!row.belongs) return;
  EXPECT_EQ(entry.report_name, row.report_name);
  EXPECT_EQ(entry.part, row.part);
  // The name of that part is the entry itself.
  EXPECT_EQ(GroupPartName(entry.report_name, entry.part), row.entry);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseGroupEntryTest,
    ::testing::Values(
        EntryRow{"folder", kName, true, true, kName, GroupPart::kFolder},
        EntryRow{"archive", kName + L".zip", false, true, kName, GroupPart::kArchive},
        EntryRow{"partial_archive", kName + L".zip.partial", false, true, kName,
                 GroupPart::kPartialArchive},
        EntryRow{"pending", kName + L".pending", false, true, kName, GroupPart::kPendingMarker},
        EntryRow{"abandoned", kName + L".abandoned", false, true, kName,
                 GroupPart::kAbandonedMarker},
        EntryRow{"full_dump", kName + L"-full.dmp", false, true, kName, GroupPart::kFullDump},
        // The parts around the GUID may hold "_" and may be empty where the
        // crash job leaves them empty (the machine identifier).
        EntryRow{"no_machine_id", L"browser_gpu_9__" + kGuid + L"_1.zip", false, true,
                 L"browser_gpu_9__" + kGuid + L"_1", GroupPart::kArchive},
        EntryRow{"underscores_in_parts", L"browser_a_.._.._b_c_d__" + kGuid + L"_1_.._.._victim",
                 true, true, L"browser_a_.._.._b_c_d__" + kGuid + L"_1_.._.._victim",
                 GroupPart::kFolder},
        EntryRow{"type_starting_with_underscore", L"browser__x_v_m_" + kGuid + L"_0.pending", false,
                 true, L"browser__x_v_m_" + kGuid + L"_0", GroupPart::kPendingMarker},
        // A shutdown value that ends like a suffix is still the folder's name.
        EntryRow{"folder_named_like_an_archive", kName + L".zip", true, true, kName + L".zip",
                 GroupPart::kFolder},
        EntryRow{"archive_of_such_a_folder", kName + L".zip.zip", false, true, kName + L".zip",
                 GroupPart::kArchive},
        // Only a folder may carry the bare name; a folder with a suffix is
        // the folder of a report whose shutdown part ends that way.
        EntryRow{"file_with_the_bare_name", kName, false, false, L"", GroupPart::kFolder},
        EntryRow{"folder_named_like_a_marker", kName + L".pending", true, true, kName + L".pending",
                 GroupPart::kFolder},
        // Names that only look like a report's.
        EntryRow{"upper_case_hex", L"browser_r_1_m_00112233445566778899AABBCCDDEEFF_0.zip", false,
                 false, L"", GroupPart::kArchive},
        EntryRow{"short_guid", L"browser_r_1_m_00112233445566778899aabbccddeef_0.zip", false, false,
                 L"", GroupPart::kArchive},
        EntryRow{"long_guid", L"browser_r_1_m_00112233445566778899aabbccddeeff0_0", true, false,
                 L"", GroupPart::kFolder},
        EntryRow{"no_browser_prefix", L"crash_r_1_m_" + kGuid + L"_0.zip", false, false, L"",
                 GroupPart::kArchive},
        EntryRow{"prefix_in_other_case", L"Browser_r_1_m_" + kGuid + L"_0.zip", false, false, L"",
                 GroupPart::kArchive},
        EntryRow{"no_shutdown_part", L"browser_r_1_m_" + kGuid + L"_.zip", false, false, L"",
                 GroupPart::kArchive},
        EntryRow{"no_version_part", L"browser_r_" + kGuid + L"_0.zip", false, false, L"",
                 GroupPart::kArchive},
        EntryRow{"empty_type_and_version", L"browser____" + kGuid + L"_0", true, false, L"",
                 GroupPart::kFolder},
        EntryRow{"suffix_in_other_case", kName + L".ZIP", false, false, L"", GroupPart::kArchive},
        EntryRow{"other_suffix", kName + L".zip.tmp", false, false, L"", GroupPart::kArchive},
        EntryRow{"suffix_alone", L".pending", false, false, L"", GroupPart::kPendingMarker},
        EntryRow{"empty", L"", false, false, L"", GroupPart::kFolder},
        EntryRow{"unrelated_file", L"notes.txt", false, false, L"", GroupPart::kFolder}),
    [](const ::testing::TestParamInfo<EntryRow>& info) { return std::string(info.param.name); });

TEST(IsReportName, TheCrashJobsNamesAndNothingElse) {
  EXPECT_TRUE(IsReportName(kName));
  EXPECT_TRUE(IsReportName(L"browser_browser_nover__" + kGuid + L"_1"));
  EXPECT_FALSE(IsReportName(kName + L"\\Process.dmp"));  // a path, not a name
  EXPECT_FALSE(IsReportName(L"browser_r_1_m_" + kGuid + L"_0*"));
  EXPECT_FALSE(IsReportName(L"browser_r_1_m_" + kGuid));
}

// --- composing and reading back ----------------------------------------------------

struct RoundTripRow {
  const char* name;
  ReportNameParts given;
  std::wstring expected;  // the name, after "browser_"
  ReportNameParts read{};  // the parts it reads back as, when not those given
};

ReportNameParts Parts(std::wstring type, std::wstring version, std::wstring machine_id,
                      std::wstring tail) {
  return ReportNameParts{std::move(type), std::move(version), std::move(machine_id), kGuid,
                         std::move(tail)};
}

class ReportNameRoundTripTest : public ::testing::TestWithParam<RoundTripRow> {};

TEST_P(ReportNameRoundTripTest, Row) {
  const RoundTripRow& row = GetParam();
  const std::wstring name = ComposeReportName(row.given);
  EXPECT_EQ(name, L"browser_" + row.expected);
  const ReportNameParts& want = row.read.type.empty() ? row.given : row.read;
  ReportNameParts read;
  ASSERT_TRUE(ParseReportName(name, &read));
  EXPECT_EQ(read.type, want.type);
  EXPECT_EQ(read.version, want.version);
  EXPECT_EQ(read.machine_id, want.machine_id);
  EXPECT_EQ(read.guid, want.guid);
  EXPECT_EQ(read.tail, want.tail);
  EXPECT_TRUE(IsReportName(name));
  // Every part of the group carries the one name.
  for (GroupPart part : {GroupPart::kFolder, GroupPart::kArchive, GroupPart::kPartialArchive,
                         GroupPart::kPendingMarker, GroupPart::kAbandonedMarker,
                         GroupPart::kFullDump}) {
    GroupEntry entry;
    ASSERT_TRUE(ParseGroupEntry(GroupPartName(name, part), part == GroupPart::kFolder, &entry));
    EXPECT_EQ(entry.report_name, name);
    EXPECT_EQ(entry.part, part);
  }
  // Composed again from what it read, the name is the same: the parts a
  // name reads back as are its parts.
  EXPECT_EQ(ComposeReportName(read), name);
}

const std::wstring kG = L"_" + kGuid + L"_";

INSTANTIATE_TEST_SUITE_P(
    Table, ReportNameRoundTripTest,
    ::testing::Values(
        // The crash job's names.
        RoundTripRow{"crash", Parts(L"renderer", L"1.2.3.4", L"001a2b3c4d5e", L"0"),
                     L"renderer_1.2.3.4_001a2b3c4d5e" + kG + L"0"},
        RoundTripRow{"defaults", Parts(L"browser", L"nover", L"", L"0"),
                     L"browser_nover_" + kG + L"0"},
        RoundTripRow{"empty_version_is_nover", Parts(L"gpu", L"", L"m", L"1"),
                     L"gpu_nover_m" + kG + L"1", Parts(L"gpu", L"nover", L"m", L"1")},
        RoundTripRow{"empty_machine_id", Parts(L"gpu", L"9", L"", L"1"), L"gpu_9_" + kG + L"1"},
        RoundTripRow{"shutdown_00", Parts(L"renderer", L"1", L"m", L"00"),
                     L"renderer_1_m" + kG + L"00"},
        RoundTripRow{"odd_version", Parts(L"renderer", L"v1.0-beta+exp.sha.5114f85", L"m", L"1"),
                     L"renderer_v1.0-beta+exp.sha.5114f85_m" + kG + L"1"},
        RoundTripRow{"non_ascii", Parts(L"r\u00e9nderer", L"\u7248\u672c", L"\u4e2d\u6587", L"\u00e9"),
                     L"r\u00e9nderer_\u7248\u672c_\u4e2d\u6587" + kG + L"\u00e9"},
        RoundTripRow{"surrogate_pair", Parts(L"x", L"\U0001F600", L"m", L"1"),
                     L"x_\U0001F600_m" + kG + L"1"},
        // A machine identifier may hold "_" and may look like a GUID.
        RoundTripRow{"machine_id_with_underscores", Parts(L"r", L"1", L"a_b__c_", L"1"),
                     L"r_1_a_b__c_" + kG + L"1"},
        RoundTripRow{"machine_id_like_a_guid", Parts(L"r", L"1", kGuid, L"0"),
                     L"r_1_" + kGuid + kG + L"0"},
        RoundTripRow{"shutdown_with_underscore", Parts(L"r", L"1", L"m", L"1_2"),
                     L"r_1_m" + kG + L"1_2"},
        // Units a name cannot hold become "_"; a part then reads back as
        // the name holds it.
        RoundTripRow{"separators_and_wildcards", Parts(L"gpu", L"1/2", L"m:x", L"*"),
                     L"gpu_1_2_m_x" + kG + L"_", Parts(L"gpu", L"1", L"2_m_x", L"_")},
        // The file system drops a name's trailing dots and spaces, so the
        // name never ends in one: folder and archive keep one name.
        RoundTripRow{"shutdown_ending_in_a_dot", Parts(L"r", L"1", L"m", L"0."),
                     L"r_1_m" + kG + L"0_", Parts(L"r", L"1", L"m", L"0_")},
        RoundTripRow{"shutdown_ending_in_dots", Parts(L"r", L"1", L"m", L"1.."),
                     L"r_1_m" + kG + L"1__", Parts(L"r", L"1", L"m", L"1__")},
        RoundTripRow{"shutdown_ending_in_a_space", Parts(L"r", L"1", L"m", L"1 "),
                     L"r_1_m" + kG + L"1_", Parts(L"r", L"1", L"m", L"1_")},
        RoundTripRow{"shutdown_of_dots_and_spaces", Parts(L"r", L"1", L"m", L". ."),
                     L"r_1_m" + kG + L"___", Parts(L"r", L"1", L"m", L"___")},
        // Inside the name they are kept: a part that ends there is followed
        // by "_".
        RoundTripRow{"version_ending_in_a_dot", Parts(L"r", L"1.2.", L"m", L"0"),
                     L"r_1.2._m" + kG + L"0"},
        RoundTripRow{"type_ending_in_a_space", Parts(L"gpu ", L"1 ", L"m.", L"0"),
                     L"gpu _1 _m." + kG + L"0"},
        RoundTripRow{"dots_inside_the_tail_stay", Parts(L"r", L"1..2", L"m", L"0.1"),
                     L"r_1..2_m" + kG + L"0.1"},
        // The log jobs' archive names (without ".zip").
        RoundTripRow{"wifi_log", Parts(L"freewifi", L"1.2.3", L"001a2b3c4d5e", L"6"),
                     L"freewifi_1.2.3_001a2b3c4d5e" + kG + L"6"},
        RoundTripRow{"installer_log_no_version", Parts(L"vantle", L"", L"", L"7"),
                     L"vantle_nover_" + kG + L"7", Parts(L"vantle", L"nover", L"", L"7")}),
    [](const ::testing::TestParamInfo<RoundTripRow>& info) { return std::string(info.param.name); });

TEST(ParseReportName, RefusesWhatIsNoReportName) {
  ReportNameParts parts;
  for (const std::wstring& name :
       {std::wstring(L""), std::wstring(L"browser_"), L"browser_r_1_m_" + kGuid,
        L"browser_r_1_m_" + kGuid + L"_", L"browser_r_" + kGuid + L"_0",
        L"browser____" + kGuid + L"_0", L"crash_r_1_m_" + kGuid + L"_0",
        L"browser_r_1_m_" + kGuid + L"_0\\x", L"browser_r_1_m_" + kGuid + L"_0*"}) {
    EXPECT_FALSE(ParseReportName(name, &parts)) << std::string(name.begin(), name.end());
    EXPECT_FALSE(IsReportName(name));
  }
}

}  // namespace
}  // namespace reporter

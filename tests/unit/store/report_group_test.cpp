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
        EntryRow{"running_hold", kName + L".running", false, true, kName, GroupPart::kRunningHold},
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

}  // namespace
}  // namespace reporter

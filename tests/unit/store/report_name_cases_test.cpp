// The program reads report names by the rule the receiver reads them by:
// both read the one table of tests/data/report_names.tsv (the receiver's
// side is tests/e2e/test_report_name_cases.py).
#include <gtest/gtest.h>

#include <string>

#include "case_table.h"
#include "store/report_group.h"

namespace reporter {
namespace {

using test::CaseRow;

class ReportNameCaseTest : public ::testing::TestWithParam<CaseRow> {};

TEST_P(ReportNameCaseTest, Row) {
  const std::vector<std::wstring>& fields = GetParam().fields;
  ASSERT_GE(fields.size(), 3u);
  ReportNameParts parts;
  const bool read = ParseReportName(fields[1], &parts);
  if (fields.size() == 3 && fields[2] == L"-") {
    EXPECT_FALSE(read);
    EXPECT_FALSE(IsReportName(fields[1]));
    return;
  }
  ASSERT_EQ(fields.size(), 7u);
  ASSERT_TRUE(read);
  EXPECT_EQ(parts.type, fields[2]);
  EXPECT_EQ(parts.version, fields[3]);
  EXPECT_EQ(parts.machine_id, fields[4]);
  EXPECT_EQ(parts.guid, fields[5]);
  EXPECT_EQ(parts.tail, fields[6]);
  // A name that reads composes the same name again.
  EXPECT_EQ(ComposeReportName(parts), fields[1]);
}

INSTANTIATE_TEST_SUITE_P(Table, ReportNameCaseTest,
                         ::testing::ValuesIn(test::ReadCaseTable("report_names.tsv")),
                         [](const ::testing::TestParamInfo<CaseRow>& info) { return info.param.name; });

}  // namespace
}  // namespace reporter

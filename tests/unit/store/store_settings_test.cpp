/*
 * Checks how store settings are read from an ini file, with the REPORTER_DEFAULT_ macros as the
 * expected built-in values. The cases write a small [Settings] section into a temporary folder, or
 * name a file that is not there, and compare the fields that ReadStoreSettings gives back. A value
 * outside its key's range must count as no value and leave the built-in one in force; it is not
 * clamped to the nearest limit. The table tries one key a row, and FieldOf picks the field that
 * the row is about.
 */
#include "store/store_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "settings_defaults.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::TempDir;
using test::WriteTestFile;

// The settings are returned by value and read while dir is still alive. The write is checked with
// EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
StoreSettings FromIni(const std::string& lines) {
  TempDir dir;
  const std::wstring ini = dir.Sub(L"reporter.ini");
  EXPECT_TRUE(WriteTestFile(ini, "[Settings]\r\n" + lines));
  return ReadStoreSettings(ini);
}

void ExpectBuiltIn(const StoreSettings& settings) {
  EXPECT_EQ(settings.resend_pending, REPORTER_DEFAULT_RESEND_PENDING == 1);
  EXPECT_EQ(settings.pending_attempts, REPORTER_DEFAULT_PENDING_ATTEMPTS);
  EXPECT_EQ(settings.pending_per_run, REPORTER_DEFAULT_PENDING_PER_RUN);
  EXPECT_EQ(settings.pending_backoff_minutes, REPORTER_DEFAULT_PENDING_BACKOFF_MINUTES);
  EXPECT_EQ(settings.bounds.most_groups, REPORTER_DEFAULT_KEEP_REPORTS);
  // Widening before the multiplication keeps the product in 64 bits: from 4096 MB on, it would no
  // longer fit in 32.
  EXPECT_EQ(settings.bounds.most_bytes,
            uint64_t{REPORTER_DEFAULT_DUMPS_LIMIT_MB} * kBytesPerMegabyte);
}

TEST(ReadStoreSettings, NoFileOrNoKeyKeepsEveryBuiltInValue) {
  TempDir dir;
  ExpectBuiltIn(ReadStoreSettings(dir.Sub(L"missing.ini")));
  ExpectBuiltIn(ReadStoreSettings(std::wstring()));
  // Here the file and its section exist, but hold none of the keys the reader looks for.
  ExpectBuiltIn(FromIni("Other=1\r\n"));
}

// One key at a time: its value as read, or the built-in one (`kept`).
struct SettingRow {
  const char* name;
  const char* line;
  bool kept;
  uint64_t value;  // the field as read, when not kept
};

// Brings a flag, counts and a byte size to one type so that one table can hold them. A key not
// named here falls through to the byte limit, so a new key needs its own line above the last
// return.
uint64_t FieldOf(const StoreSettings& settings, const std::string& line) {
  const std::string key = line.substr(0, line.find('='));
  if (key == "ResendPending") return settings.resend_pending ? 1 : 0;
  if (key == "PendingAttempts") return settings.pending_attempts;
  if (key == "PendingPerRun") return settings.pending_per_run;
  if (key == "PendingBackoffMinutes") return settings.pending_backoff_minutes;
  if (key == "KeepReports") return settings.bounds.most_groups;
  return settings.bounds.most_bytes;  // DumpsLimitMB
}

class StoreSettingTest : public ::testing::TestWithParam<SettingRow> {};

// For a kept row the expected value comes from reading a missing file, and the row's value field
// is ignored. That is why those rows can all carry 0.
TEST_P(StoreSettingTest, Row) {
  const SettingRow& row = GetParam();
  const StoreSettings read = FromIni(std::string(row.line) + "\r\n");
  TempDir dir;
  const StoreSettings built_in = ReadStoreSettings(dir.Sub(L"missing.ini"));
  EXPECT_EQ(FieldOf(read, row.line), row.kept ? FieldOf(built_in, row.line) : row.value);
}

constexpr uint64_t kMiB = 1024 * 1024;

// Limits are tried from both sides, as with 1000 taken and 1001 refused for PendingAttempts. The
// largest DumpsLimitMB, 4194304, is 2^22 megabytes or 2^42 bytes, so a 32-bit product would show
// here as a wrong value.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreSettingTest,
    ::testing::Values(
        SettingRow{"resend_off", "ResendPending=0", false, 0},
        SettingRow{"resend_on", "ResendPending=1", false, 1},
        SettingRow{"resend_two_is_no_value", "ResendPending=2", true, 0},
        SettingRow{"attempts_one", "PendingAttempts=1", false, 1},
        SettingRow{"attempts_most", "PendingAttempts=1000", false, 1000},
        SettingRow{"attempts_zero_is_no_value", "PendingAttempts=0", true, 0},
        SettingRow{"attempts_past_most", "PendingAttempts=1001", true, 0},
        SettingRow{"per_run_one", "PendingPerRun=1", false, 1},
        SettingRow{"per_run_zero_is_no_value", "PendingPerRun=0", true, 0},
        SettingRow{"per_run_past_most", "PendingPerRun=1001", true, 0},
        SettingRow{"backoff_zero", "PendingBackoffMinutes=0", false, 0},
        SettingRow{"backoff_a_day", "PendingBackoffMinutes=1440", false, 1440},
        SettingRow{"backoff_past_a_day", "PendingBackoffMinutes=1441", true, 0},
        SettingRow{"keep_none_is_no_limit", "KeepReports=0", false, 0},
        SettingRow{"keep_most", "KeepReports=1000000", false, 1000000},
        SettingRow{"keep_past_most", "KeepReports=1000001", true, 0},
        SettingRow{"limit_in_bytes", "DumpsLimitMB=3", false, 3 * kMiB},
        SettingRow{"limit_most_does_not_overflow", "DumpsLimitMB=4194304", false,
                   4194304 * kMiB},
        SettingRow{"limit_past_most", "DumpsLimitMB=4194305", true, 0},
        SettingRow{"limit_not_a_number", "DumpsLimitMB=lots", true, 0},
        SettingRow{"limit_negative", "DumpsLimitMB=-1", true, 0}),
    [](const ::testing::TestParamInfo<SettingRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reporter

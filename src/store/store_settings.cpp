/*
 * Fills StoreSettings from a settings file, one ranged read per field, with the build's default
 * standing in for a value that is refused. The overload without arguments only finds the file's
 * path and passes it on. The assertions hold the defaults to the same upper limits the reads use,
 * so both sources obey one range.
 */
#include "store/store_settings.h"

#include <exception>
#include <string>

#include "platform/settings.h"
#include "settings_defaults.h"

namespace reporter {

// A default is what a refused value falls back to, so one out of range must stop the build here.
// Where the range starts at 0, only its upper end is asserted.
static_assert(REPORTER_DEFAULT_RESEND_PENDING <= 1, "REPORTER_RESEND_PENDING is 0 or 1");
static_assert(REPORTER_DEFAULT_PENDING_ATTEMPTS >= 1 &&
                  REPORTER_DEFAULT_PENDING_ATTEMPTS <= kMostPendingAttempts,
              "REPORTER_PENDING_ATTEMPTS is out of range");
static_assert(REPORTER_DEFAULT_PENDING_PER_RUN >= 1 &&
                  REPORTER_DEFAULT_PENDING_PER_RUN <= kMostPendingPerRun,
              "REPORTER_PENDING_PER_RUN is out of range");
static_assert(REPORTER_DEFAULT_PENDING_BACKOFF_MINUTES <= kLongestPendingBackoffMinutes,
              "REPORTER_PENDING_BACKOFF_MINUTES is out of range");
static_assert(REPORTER_DEFAULT_KEEP_REPORTS <= kMostKeptReports,
              "REPORTER_KEEP_REPORTS is out of range");
static_assert(REPORTER_DEFAULT_DUMPS_LIMIT_MB <= kLargestDumpsLimitMb,
              "REPORTER_DUMPS_LIMIT_MB is out of range");

StoreSettings ReadStoreSettings() noexcept {
  std::wstring ini;
  try {
    ini = SettingsFilePath();
  } catch (const std::exception&) {
    // No file to read: every setting keeps its built-in value.
  }
  return ReadStoreSettings(ini);
}

StoreSettings ReadStoreSettings(const std::wstring& ini) noexcept {
  StoreSettings settings;
  settings.resend_pending =
      ReadNumberSetting(ini, L"ResendPending", REPORTER_DEFAULT_RESEND_PENDING, 0, 1) == 1;
  settings.pending_attempts = ReadNumberSetting(
      ini, L"PendingAttempts", REPORTER_DEFAULT_PENDING_ATTEMPTS, 1, kMostPendingAttempts);
  // At least 1: a pass stops once its tries reach its limit, so 0 would end it before the first
  // upload.
  settings.pending_per_run = ReadNumberSetting(
      ini, L"PendingPerRun", REPORTER_DEFAULT_PENDING_PER_RUN, 1, kMostPendingPerRun);
  settings.pending_backoff_minutes =
      ReadNumberSetting(ini, L"PendingBackoffMinutes", REPORTER_DEFAULT_PENDING_BACKOFF_MINUTES, 0,
                        kLongestPendingBackoffMinutes);
  settings.bounds.most_groups =
      ReadNumberSetting(ini, L"KeepReports", REPORTER_DEFAULT_KEEP_REPORTS, 0, kMostKeptReports);
  settings.bounds.most_bytes =
      uint64_t{ReadNumberSetting(ini, L"DumpsLimitMB", REPORTER_DEFAULT_DUMPS_LIMIT_MB, 0,
                                 kLargestDumpsLimitMb)} *
      kBytesPerMegabyte;
  return settings;
}

}  // namespace reporter

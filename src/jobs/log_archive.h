// The archive names of the two log jobs: a report name (store/report_group.h)
// of the job's own type, the version, the machine identifier, a fresh GUID
// text and the report kind, with ".zip", in the folder of the logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_path.h"

namespace reporter {

constexpr int32_t kWifiReportKind = 6;
constexpr int32_t kInstallerLogKind = 7;

// `folder` + "\" + "browser_" + type + "_" + version + "_" + machine id + "_"
// + guid + "_" + kind + ".zip", joined as they are, so a drive root gives two
// separators in a row. The name is ComposeReportName's: an empty version
// reads "nover", and nothing from the command line or the registry can move
// the archive out of the folder or turn its removal into a wildcard match.
std::wstring ComposeLogArchivePath(const FilePath& folder, std::wstring_view type,
                                   std::wstring_view version, std::wstring_view machine_id,
                                   std::wstring_view guid, int32_t kind);

// As ComposeLogArchivePath with this machine's identifier and a new GUID text.
std::wstring NewLogArchivePath(const FilePath& folder, std::wstring_view type,
                               std::wstring_view version, int32_t kind);

}  // namespace reporter

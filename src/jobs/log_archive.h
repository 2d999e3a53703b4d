// The archive names of the two log jobs: folder, job stem, version, machine
// identifier, a fresh GUID text and the report kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_path.h"

namespace reporter {

constexpr int32_t kWifiReportKind = 6;
constexpr int32_t kInstallerLogKind = 7;

// `folder` + "\" + stem + "_" + version + "_" + machine id + "_" + guid + "_"
// + kind + ".zip", the pieces joined as they are, so a drive root gives two
// separators in a row. An empty version reads "nover". Units that a file name
// cannot hold are replaced by "_" in the file name part, so nothing from the
// command line or the registry can move the archive out of the folder or
// turn its removal into a wildcard match.
std::wstring ComposeLogArchivePath(const FilePath& folder, std::wstring_view stem,
                                   std::wstring_view version, std::wstring_view machine_id,
                                   std::wstring_view guid, int32_t kind);

// As ComposeLogArchivePath with this machine's identifier and a new GUID text.
std::wstring NewLogArchivePath(const FilePath& folder, std::wstring_view stem,
                               std::wstring_view version, int32_t kind);

}  // namespace reporter

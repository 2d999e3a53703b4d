#include "jobs/log_archive.h"

#include "platform/file_path.h"
#include "platform/machine_id.h"
#include "platform/text.h"

namespace reporter {

std::wstring ComposeLogArchivePath(const FilePath& folder, std::wstring_view stem,
                                   std::wstring_view version, std::wstring_view machine_id,
                                   std::wstring_view guid, int32_t kind) {
  std::wstring name(stem);
  name += L'_';
  name += version.empty() ? std::wstring_view(L"nover") : version;
  name += L'_';
  name += machine_id;
  name += L'_';
  name += guid;
  name += L'_';
  name += DecimalWideText(kind);
  name += L".zip";
  return folder.Text() + L'\\' + ToPlainFileName(name);
}

std::wstring NewLogArchivePath(const FilePath& folder, std::wstring_view stem,
                               std::wstring_view version, int32_t kind) {
  return ComposeLogArchivePath(folder, stem, version, MachineIdentifier(kLogMachineIdValue),
                               RandomGuidText(), kind);
}

}  // namespace reporter

#include "jobs/archive_entries.h"

#include "zip/zip_writer.h"

namespace reporter {

bool PackEntries(const std::wstring& archive_path, const ArchiveEntryMap& entries) {
  if (entries.empty()) return false;
  std::unique_ptr<ZipWriter> writer = ZipWriter::Create(archive_path);
  if (!writer) return false;
  for (const auto& [name, source] : entries) {
    if (writer->AddFile(name, source.Text()) != ZipOk) {
      writer->Close();
      return false;
    }
  }
  // An archive whose central directory did not reach the disk is unreadable:
  // it must not be sent as if it were whole.
  return writer->Close() == ZipOk;
}

}  // namespace reporter

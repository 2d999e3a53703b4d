/*
 * Packs each mapped file under its entry name; the first one that cannot be added ends the loop
 * and fails the whole archive.
 */
#include "jobs/archive_entries.h"

#include "zip/archive_file.h"

namespace reporter {

bool PackEntries(const std::wstring& archive_path, const ArchiveEntryMap& entries) {
  if (entries.empty()) return false;
  return WriteWholeArchive(archive_path, [&entries](ZipWriter& writer) {
    for (const auto& [name, source] : entries) {
      if (writer.AddFile(name, source.Text()) != ZipOk) return false;
    }
    return true;
  });
}

}  // namespace reporter

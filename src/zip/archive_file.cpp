#include "zip/archive_file.h"

#include <windows.h>

#include <exception>
#include <memory>

#include "platform/system_path.h"

namespace reporter {

bool WriteWholeArchive(const std::wstring& archive_path,
                       const std::function<bool(ZipWriter&)>& add) noexcept {
  std::wstring partial;
  try {
    partial = archive_path + kPartialArchiveSuffix;
  } catch (const std::exception&) {
    return false;
  }
  const SystemPath partial_path(partial);
  std::unique_ptr<ZipWriter> writer = ZipWriter::Create(partial);
  if (!writer) return false;
  bool filled = false;
  try {
    filled = add(*writer);
  } catch (const std::exception&) {
    // Out of memory while adding: the archive is given up.
  }
  // An archive whose central directory did not reach the disk is unreadable:
  // it must never be taken for a report.
  const bool closed = writer->Close() == ZipOk;
  writer.reset();
  if (filled && closed &&
      ::MoveFileExW(partial_path.c_str(), SystemPath(archive_path).c_str(),
                    MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  ::DeleteFileW(partial_path.c_str());
  return false;
}

}  // namespace reporter

// Writes a plain single-disk ZIP archive in one streaming pass: raw Deflate
// at level 8, or stored for names that mark already compressed data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_handle.h"

namespace reporter {

enum ZipStatus : uint32_t {
  ZipOk = 0,
  ZipOpenFailed = 0x200,
  ZipWriteFailed = 0x400,
  ZipBadArgument = 0x10000,
};

struct ZipEntryRecord;  // one finished entry; defined with the disk format

class ZipWriter {
 public:
  // A writer for a new archive at `path` (an existing file is truncated), or
  // null when the file cannot be created.
  static std::unique_ptr<ZipWriter> Create(const std::wstring& path);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds the file at `source` under `name`; ZipOk exactly when the entry is
  // complete in the archive.
  ZipStatus AddFile(const std::wstring& name, const std::wstring& source);
  // Writes the central directory and closes the file, whatever the result.
  // The writer must not be used afterwards.
  ZipStatus Close();

 private:
  explicit ZipWriter(UniqueFileHandle archive);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace reporter

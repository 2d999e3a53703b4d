// Writes a plain single-disk ZIP archive in one streaming pass: raw Deflate
// at level 8, or stored for names that mark already compressed data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zip/zip_format.h"

namespace reporter {

enum ZipStatus : uint32_t {
  ZipOk = 0,
  ZipOpenFailed = 0x200,
  ZipWriteFailed = 0x400,
  ZipBadArgument = 0x10000,
};

struct ZipPendingEntry;  // one addition in progress

class ZipWriter {
  struct State;

 public:
  // The format's ceilings without Zip64; an addition that would pass one
  // fails with ZipWriteFailed and leaves the archive as it was. Tests lower
  // them to reach them cheaply; values above the format's own are cut to it.
  struct Limits {
    uint32_t max_entries = kZipMaxEntries;
    uint32_t max_archive_bytes = kZipMaxArchiveBytes;
  };

  // A writer for a new archive at `path` (an existing file is truncated), or
  // null when the file cannot be created.
  static std::unique_ptr<ZipWriter> Create(const std::wstring& path);
  static std::unique_ptr<ZipWriter> Create(const std::wstring& path, const Limits& limits);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds the file at `source` under `name`; ZipOk exactly when the entry is
  // complete in the archive.
  ZipStatus AddFile(const std::wstring& name, const std::wstring& source);
  // Writes the central directory and closes the file, whatever the result.
  // Afterwards the writer holds nothing and every call gives ZipWriteFailed.
  ZipStatus Close();

 private:
  explicit ZipWriter(std::unique_ptr<State> state);
  static std::unique_ptr<ZipWriter> CreateWriter(const std::wstring& path, const Limits& limits);
  // The two halves of AddFile. The first does everything that can refuse
  // the entry (its name, its source and the source's facts, the limits, room
  // for its record) before a byte of the archive changes; the second writes
  // it and, when that fails, takes its bytes back out.
  static ZipStatus PrepareEntry(State& s, const std::wstring& name, const std::wstring& source,
                                ZipPendingEntry* entry);
  static ZipStatus WriteEntry(State& s, ZipPendingEntry& entry);
  std::unique_ptr<State> state_;
};

}  // namespace reporter

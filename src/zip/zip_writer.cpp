#include "zip/zip_writer.h"

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

#include "platform/system_path.h"
#include "platform/unique_handle.h"
#include "zip/zip_format.h"

namespace reporter {
namespace {

constexpr DWORD kBlockBytes = 16384;

bool WriteAll(HANDLE file, const void* bytes, DWORD count) {
  DWORD done = 0;
  return ::WriteFile(file, bytes, count, &done, nullptr) && done == count;
}

bool SeekTo(HANDLE file, uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

// Reads up to `count` bytes at `offset`; the number read, 0 on failure.
DWORD ReadAt(HANDLE file, uint64_t offset, void* bytes, DWORD count) {
  DWORD got = 0;
  if (!SeekTo(file, offset) || !::ReadFile(file, bytes, count, &got, nullptr)) return 0;
  return got;
}

bool IsExecutableImage(HANDLE source, uint32_t size) {
  uint8_t head[kImageHeadBytes];
  DWORD got = ReadAt(source, 0, head, sizeof(head));
  int64_t offset = ImageSignatureOffset(size, head, got);
  if (offset < 0) return false;
  uint8_t signature[4];
  got = ReadAt(source, static_cast<uint64_t>(offset), signature, sizeof(signature));
  return IsImageSignature(signature, got);
}

// Deflate state released on every path.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (ready_) ::deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool Init() {
    ready_ = ::deflateInit2(&stream_, 8, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return ready_;
  }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

struct ZipWriter::State {
  UniqueFileHandle archive;
  Limits limits;
  // Offset of the next local header. Kept wider than the format's 32 bits so
  // the limits are checked before anything could wrap.
  uint64_t written = 0;
  // Bytes the central directory will take for the listed entries.
  uint64_t directory_bytes = 0;
  std::vector<ZipEntryRecord> entries;
  uint8_t buffer[kBlockBytes];
  uint8_t input[kBlockBytes];
};

// One addition in progress: the entry, its open source, where it starts,
// and the archive size it may grow to.
struct ZipPendingEntry {
  ZipEntryRecord record;
  uint8_t local_extra[kZipLocalExtraSize];
  UniqueFileHandle source;
  uint32_t source_size = 0;
  uint64_t start = 0;
  uint64_t data_written = 0;
  uint64_t bytes_read = 0;
  // Room for entry data once the header, the directory with this entry and
  // the end record are counted.
  uint64_t data_room = 0;
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::~ZipWriter() = default;

std::unique_ptr<ZipWriter> ZipWriter::Create(const std::wstring& path) {
  return Create(path, Limits());
}

std::unique_ptr<ZipWriter> ZipWriter::Create(const std::wstring& path, const Limits& limits) {
  try {
    return CreateWriter(path, limits);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::unique_ptr<ZipWriter> ZipWriter::CreateWriter(const std::wstring& path, const Limits& limits) {
  std::unique_ptr<State> state(new (std::nothrow) State());
  if (!state) return nullptr;
  state->limits.max_entries = std::min(limits.max_entries, kZipMaxEntries);
  state->limits.max_archive_bytes = std::min(limits.max_archive_bytes, kZipMaxArchiveBytes);
  state->archive.reset(::CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!state->archive) return nullptr;
  std::unique_ptr<ZipWriter> writer(new (std::nothrow) ZipWriter(std::move(state)));
  return writer;
}

namespace {

// Moves entry data to the archive, refusing any byte past the entry's room.
bool WriteEntryData(HANDLE archive, ZipPendingEntry& entry, const void* bytes, DWORD count) {
  if (entry.data_written + count > entry.data_room) return false;
  if (!WriteAll(archive, bytes, count)) return false;
  entry.data_written += count;
  return true;
}

// Reads the next block into `input`; 0 at the end of the data or on a read
// error, which ends the data where it stands.
DWORD ReadBlock(HANDLE source, uint8_t* input, ZipPendingEntry& entry, bool* too_long) {
  DWORD got = 0;
  if (!::ReadFile(source, input, kBlockBytes, &got, nullptr)) return 0;
  entry.record.crc32 = static_cast<uint32_t>(::crc32(entry.record.crc32, input, got));
  entry.bytes_read += got;
  if (entry.bytes_read > kZipMaxFileBytes) *too_long = true;
  return got;
}

bool CopyStored(HANDLE source, HANDLE archive, uint8_t* input, ZipPendingEntry& entry) {
  bool too_long = false;
  for (;;) {
    DWORD got = ReadBlock(source, input, entry, &too_long);
    if (too_long) return false;
    if (got == 0) return true;
    if (!WriteEntryData(archive, entry, input, got)) return false;
  }
}

bool CopyDeflated(HANDLE source, HANDLE archive, uint8_t* input, uint8_t* output,
                  ZipPendingEntry& entry) {
  Deflater deflater;
  if (!deflater.Init()) return false;
  z_stream& z = deflater.stream();
  z.next_out = output;
  z.avail_out = kBlockBytes;
  bool too_long = false;
  for (;;) {
    DWORD got = ReadBlock(source, input, entry, &too_long);
    if (too_long) return false;
    const int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = input;
    z.avail_in = got;
    // The output buffer goes to the archive only when full and at the end.
    for (;;) {
      int result = ::deflate(&z, flush);
      if (result == Z_STREAM_ERROR) return false;
      if (z.avail_out == 0) {
        if (!WriteEntryData(archive, entry, output, kBlockBytes)) return false;
        z.next_out = output;
        z.avail_out = kBlockBytes;
        continue;
      }
      if (result == Z_STREAM_END) {
        return WriteEntryData(archive, entry, output, kBlockBytes - z.avail_out);
      }
      if (z.avail_in == 0 && flush == Z_NO_FLUSH) break;
      if (result != Z_OK) return false;
    }
  }
}

// Takes a failed entry's bytes back out of the archive, so that the next
// entry or the central directory follows the last complete entry.
void Abandon(HANDLE archive, uint64_t start, uint64_t* written) {
  if (SeekTo(archive, start) && ::SetEndOfFile(archive)) {
    *written = start;
    return;
  }
  // The partial bytes stay, unlisted; carry on after them.
  LARGE_INTEGER end{};
  LARGE_INTEGER zero{};
  if (::SetFilePointerEx(archive, zero, &end, FILE_END)) {
    *written = static_cast<uint64_t>(end.QuadPart);
  }
}

}  // namespace

ZipStatus ZipWriter::AddFile(const std::wstring& name, const std::wstring& source) {
  if (!state_) return ZipWriteFailed;
  ZipPendingEntry entry;
  // Allocations happen only while the entry is prepared, before the archive
  // is touched.
  try {
    const ZipStatus prepared = PrepareEntry(*state_, name, source, &entry);
    if (prepared != ZipOk) return prepared;
  } catch (const std::exception&) {
    return ZipWriteFailed;
  }
  return WriteEntry(*state_, entry);
}

ZipStatus ZipWriter::PrepareEntry(State& s, const std::wstring& name, const std::wstring& source,
                                  ZipPendingEntry* entry) {
  ZipEntryRecord& record = entry->record;
  if (!SetZipEntryName(name, CP_ACP, &record)) return ZipBadArgument;
  record.method = IsStoredZipName(record.name, record.name_length) ? kZipMethodStored
                                                                   : kZipMethodDeflated;

  const SystemPath source_path(source);
  entry->source.reset(::CreateFileW(source_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  HANDLE input = entry->source.get();
  if (!entry->source) return ZipOpenFailed;
  const DWORD attributes = ::GetFileAttributesW(source_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ZipOpenFailed;
  LARGE_INTEGER size;
  ZipFileTimes times;
  if (!::GetFileSizeEx(input, &size) ||
      !::GetFileTime(input, &times.created, &times.accessed, &times.modified)) {
    return ZipOpenFailed;
  }
  if (static_cast<uint64_t>(size.QuadPart) > kZipMaxFileBytes) return ZipWriteFailed;
  entry->source_size = static_cast<uint32_t>(size.QuadPart);
  const bool image = IsExecutableImage(input, entry->source_size);
  if (!SeekTo(input, 0)) return ZipOpenFailed;

  const uint64_t fixed_bytes = s.written + ZipLocalHeaderBytes(record) + s.directory_bytes +
                               ZipCentralHeaderBytes(record) + kZipEndRecordSize;
  if (s.entries.size() >= s.limits.max_entries || fixed_bytes > s.limits.max_archive_bytes) {
    return ZipWriteFailed;
  }
  entry->data_room = s.limits.max_archive_bytes - fixed_bytes;
  if (s.entries.size() == s.entries.capacity()) {
    // Room for the record now, growing geometrically, so that listing the
    // written entry cannot fail.
    s.entries.reserve(std::min<size_t>(std::max<size_t>(16, 2 * s.entries.capacity()),
                                       s.limits.max_entries));
  }

  SetZipEntryTimes(times, &record, entry->local_extra);
  record.external_attributes = ZipExternalAttributes(attributes, image);
  record.local_header_offset = static_cast<uint32_t>(s.written);
  entry->start = s.written;
  return ZipOk;
}

ZipStatus ZipWriter::WriteEntry(State& s, ZipPendingEntry& entry) {
  ZipEntryRecord& record = entry.record;
  // First pass: the sizes are not known yet.
  record.flags = kZipFlagDataDescriptor;
  record.crc32 = 0;
  record.compressed_size = record.method == kZipMethodStored ? entry.source_size : 0;
  record.uncompressed_size = entry.source_size;
  uint8_t header[kZipMaxLocalHeaderBytes];
  HANDLE archive = s.archive.get();
  if (!WriteAll(archive, header,
                static_cast<DWORD>(FormatLocalHeader(record, entry.local_extra, header)))) {
    Abandon(archive, entry.start, &s.written);
    return ZipWriteFailed;
  }

  HANDLE input = entry.source.get();
  const bool copied = record.method == kZipMethodStored
                          ? CopyStored(input, archive, s.input, entry)
                          : CopyDeflated(input, archive, s.input, s.buffer, entry);
  entry.source.reset();
  if (!copied) {
    Abandon(archive, entry.start, &s.written);
    return ZipWriteFailed;
  }

  // Second pass: the final values, in place.
  record.flags = record.method == kZipMethodDeflated ? kZipFlagMaximumCompression : 0;
  record.compressed_size = static_cast<uint32_t>(entry.data_written);
  record.uncompressed_size = static_cast<uint32_t>(entry.bytes_read);
  const uint64_t end = entry.start + ZipLocalHeaderBytes(record) + entry.data_written;
  if (!SeekTo(archive, entry.start) ||
      !WriteAll(archive, header,
                static_cast<DWORD>(FormatLocalHeader(record, entry.local_extra, header))) ||
      !SeekTo(archive, end)) {
    Abandon(archive, entry.start, &s.written);
    return ZipWriteFailed;
  }
  s.written = end;
  s.directory_bytes += ZipCentralHeaderBytes(record);
  s.entries.push_back(record);  // capacity reserved while preparing
  return ZipOk;
}

ZipStatus ZipWriter::Close() {
  if (!state_) return ZipWriteFailed;
  std::unique_ptr<State> state = std::move(state_);
  State& s = *state;
  HANDLE archive = s.archive.get();
  if (s.written + s.directory_bytes + kZipEndRecordSize > s.limits.max_archive_bytes) {
    return ZipWriteFailed;
  }
  const uint64_t directory_offset = s.written;
  // Central headers are gathered in the block buffer and written as it fills.
  size_t pending = 0;
  for (const ZipEntryRecord& entry : s.entries) {
    if (pending + kZipMaxCentralHeaderBytes > sizeof(s.buffer)) {
      if (!WriteAll(archive, s.buffer, static_cast<DWORD>(pending))) return ZipWriteFailed;
      s.written += pending;
      pending = 0;
    }
    pending += FormatCentralHeader(entry, s.buffer + pending);
  }
  if (pending && !WriteAll(archive, s.buffer, static_cast<DWORD>(pending))) return ZipWriteFailed;
  s.written += pending;

  uint8_t end[kZipEndRecordSize];
  FormatEndRecord(static_cast<uint16_t>(s.entries.size()),
                  static_cast<uint32_t>(s.written - directory_offset),
                  static_cast<uint32_t>(directory_offset), end);
  if (!WriteAll(archive, end, sizeof(end))) return ZipWriteFailed;
  s.written += sizeof(end);
  return ZipOk;
}

}  // namespace reporter

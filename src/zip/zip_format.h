// The archive format: the header records, the extended timestamp fields, DOS
// times, external attributes and the naming rules. Every byte value of an
// archive is decided here; the writer only moves bytes and counts them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace reporter {

constexpr size_t kZipLocalHeaderSize = 30;
constexpr size_t kZipCentralHeaderSize = 46;
constexpr size_t kZipEndRecordSize = 22;
constexpr size_t kZipLocalExtraSize = 17;
constexpr size_t kZipCentralExtraSize = 9;
// The name field of an entry holds no more than this many bytes.
constexpr size_t kZipMaxNameBytes = 259;
constexpr size_t kZipMaxLocalHeaderBytes = kZipLocalHeaderSize + kZipMaxNameBytes + kZipLocalExtraSize;
constexpr size_t kZipMaxCentralHeaderBytes =
    kZipCentralHeaderSize + kZipMaxNameBytes + kZipCentralExtraSize;

// Without Zip64 every size and offset is 32-bit and the entry count 16-bit.
constexpr uint64_t kZipMaxFileBytes = 0xFFFFFFFFu;
constexpr uint32_t kZipMaxArchiveBytes = 0xFFFFFFFFu;
constexpr uint32_t kZipMaxEntries = 0xFFFF;

constexpr uint16_t kZipVersionMadeBy = 0x0B17;
constexpr uint16_t kZipVersionNeeded = 20;
constexpr uint16_t kZipMethodStored = 0;
constexpr uint16_t kZipMethodDeflated = 8;
// Bit 1: the entry was deflated at the "maximum" option (our level 8).
constexpr uint16_t kZipFlagMaximumCompression = 0x0002;
// Bit 3: only in the first pass of a local header, before the sizes are known.
constexpr uint16_t kZipFlagDataDescriptor = 0x0008;

// Everything the central directory header of one entry needs. The name is the
// narrow (ANSI code page) form with slashes, not terminated.
struct ZipEntryRecord {
  uint16_t version_made_by = kZipVersionMadeBy;
  uint16_t version_needed = kZipVersionNeeded;
  uint16_t flags = 0;
  uint16_t method = kZipMethodDeflated;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint16_t name_length = 0;
  char name[kZipMaxNameBytes] = {};
  uint8_t central_extra[kZipCentralExtraSize] = {};
  uint32_t external_attributes = 0;
  uint32_t local_header_offset = 0;
};

// Bytes of the local header with its name and extra field.
inline size_t ZipLocalHeaderBytes(const ZipEntryRecord& entry) {
  return kZipLocalHeaderSize + entry.name_length + kZipLocalExtraSize;
}
inline size_t ZipCentralHeaderBytes(const ZipEntryRecord& entry) {
  return kZipCentralHeaderSize + entry.name_length + kZipCentralExtraSize;
}

// Sets the entry's name from the wide name (up to its first NUL): every
// backslash turned into a slash, then the form in `code_page` (archives use
// CP_ACP). False for an empty name, one that does not convert, or one longer
// than kZipMaxNameBytes. May throw std::bad_alloc.
bool SetZipEntryName(const std::wstring& name, UINT code_page, ZipEntryRecord* entry);

// Names whose suffix marks already compressed data are stored, not deflated.
bool IsStoredZipName(const char* name, size_t length);

// DOS time and date of a UTC file time; times before 1980 become the first
// DOS second, times after 2107 the last one.
void DosDateTimeFromFileTime(const FILETIME& time, uint16_t* dos_time, uint16_t* dos_date);

// Seconds since 1970 for the extended timestamp: the UTC date clamped to
// 1970-01-01 .. 2037-12-31, the time of day kept.
uint32_t ZipUnixTime(const FILETIME& time);

void FormatLocalTimestampExtra(uint32_t modified, uint32_t accessed, uint32_t created,
                               uint8_t out[kZipLocalExtraSize]);
void FormatCentralTimestampExtra(uint32_t modified, uint8_t out[kZipCentralExtraSize]);

// A source's three times, as GetFileTime reports them.
struct ZipFileTimes {
  FILETIME created;
  FILETIME accessed;
  FILETIME modified;
};

// Every time field of an entry from its source's times: the DOS time and
// date and the central extra field of `entry` (the modification time), and
// the local extra field with all three.
void SetZipEntryTimes(const ZipFileTimes& times, ZipEntryRecord* entry,
                      uint8_t local_extra[kZipLocalExtraSize]);

// External attributes: the DOS attribute bits in the low byte, a Unix mode in
// the high 16 bits.
uint32_t ZipExternalAttributes(DWORD windows_attributes, bool executable_image);

// The executable-image test in two steps. The first takes the source size and
// its first bytes (up to 64) and gives the offset of the 4 bytes to check, or
// -1 when the first bytes already rule the source out; the second checks them.
constexpr size_t kImageHeadBytes = 64;
int64_t ImageSignatureOffset(uint32_t size, const uint8_t* head, size_t head_length);
bool IsImageSignature(const uint8_t* bytes, size_t length);

// The local header with its name and `local_extra`; returns its length.
// `out` holds at least kZipMaxLocalHeaderBytes.
size_t FormatLocalHeader(const ZipEntryRecord& entry, const uint8_t local_extra[kZipLocalExtraSize],
                         uint8_t* out);
// The central directory header with its name and extra field; returns its
// length. `out` holds at least kZipMaxCentralHeaderBytes.
size_t FormatCentralHeader(const ZipEntryRecord& entry, uint8_t* out);
void FormatEndRecord(uint16_t entry_count, uint32_t directory_size, uint32_t directory_offset,
                     uint8_t out[kZipEndRecordSize]);

}  // namespace reporter

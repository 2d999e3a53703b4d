/*
 * Turns an entry's name, times, attributes and sizes into the little-endian bytes of a ZIP
 * archive. The setters fill a ZipEntryRecord, which the Format functions then serialize for the
 * local header and again for the central directory, so both carry the same values. No state is
 * kept between calls and no file is touched: the caller does the reading and writing, and supplies
 * output buffers whose sizes are not checked here. The image test is split in two so that the
 * caller can read the signature bytes in between.
 */
#include "zip/zip_format.h"

#include <cstring>


namespace reporter {
namespace {

// Writes byte by byte, low byte first, so neither the host's byte order nor the alignment of `out`
// matters: 0x0B17 is stored as 17 0B.
void Put16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t Get32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so that a leap day falls at the end of its year; January and
  // February belong to the year before.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  // March is month 0 here, and the 153/5 step yields the days before each month. For 1970-01-01
  // the year is 1969, era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 +
  // 135080 - 719468 gives 0.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

const char* const kStoredSuffixes[] = {".Z", ".zip", ".zoo", ".arc", ".lzh", ".arj", ".gz", ".tgz"};

}  // namespace

bool SetZipEntryName(const std::wstring& name, UINT code_page, ZipEntryRecord* entry) {
  // Backslashes become slashes before the conversion: in a double-byte code
  // page the byte 0x5C can also be the second half of a character.
  std::wstring slashed(name.c_str());
  for (wchar_t& unit : slashed) {
    if (unit == L'\\') unit = L'/';
  }
  // Room for twice the units of a full-length name, as a double-byte code
  // page may need; anything longer than the field is refused below.
  char narrow[2 * kZipMaxNameBytes] = {};
  int converted = ::WideCharToMultiByte(code_page, 0, slashed.c_str(), -1, narrow,
                                        static_cast<int>(sizeof(narrow)), nullptr, nullptr);
  // Zero also covers a result too long for `narrow`. On every refusal the entry's name fields stay
  // unchanged.
  if (converted <= 0) return false;
  // The converted count includes the terminator, which the record does not store.
  size_t length = ::strnlen(narrow, sizeof(narrow));
  if (length == 0 || length > kZipMaxNameBytes) return false;
  std::memcpy(entry->name, narrow, length);
  entry->name_length = static_cast<uint16_t>(length);
  return true;
}

// Compares only what follows the last dot, ignoring ASCII case: "a.tar.GZ" matches ".gz", while
// "a.zip/readme" has the suffix ".zip/readme" and matches nothing. The name is not terminated, so
// `length` bounds the scan.
bool IsStoredZipName(const char* name, size_t length) {
  const char* dot = nullptr;
  for (size_t i = length; i > 0; --i) {
    if (name[i - 1] == '.') {
      dot = name + i - 1;
      break;
    }
  }
  if (!dot) return false;
  size_t suffix_length = static_cast<size_t>(name + length - dot);
  for (const char* suffix : kStoredSuffixes) {
    if (std::strlen(suffix) != suffix_length) continue;
    bool same = true;
    for (size_t i = 0; i < suffix_length && same; ++i) {
      char a = dot[i], b = suffix[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 0x20);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 0x20);
      same = a == b;
    }
    if (same) return true;
  }
  return false;
}

void DosDateTimeFromFileTime(const FILETIME& time, uint16_t* dos_time, uint16_t* dos_date) {
  // 1980-01-01 00:00:00 and 2107-12-31 23:59:58, the ends of the DOS range.
  constexpr uint16_t kFirstTime = 0, kFirstDate = (0 << 9) | (1 << 5) | 1;
  // DOS time counts seconds in steps of two, so 29 means 58; in the date below, years count from
  // 1980, so 127 means 2107.
  constexpr uint16_t kLastTime = (23 << 11) | (59 << 5) | 29;
  constexpr uint16_t kLastDate = (127 << 9) | (12 << 5) | 31;
  SYSTEMTIME utc;
  WORD date = 0, clock = 0;
  // A file time the system cannot convert is too large, so it is treated like one past 2107.
  if (!::FileTimeToSystemTime(&time, &utc) || utc.wYear > 2107) {
    *dos_time = kLastTime;
    *dos_date = kLastDate;
  } else if (utc.wYear < 1980 || !::FileTimeToDosDateTime(&time, &date, &clock)) {
    *dos_time = kFirstTime;
    *dos_date = kFirstDate;
  } else {
    *dos_time = clock;
    *dos_date = date;
  }
}

uint32_t ZipUnixTime(const FILETIME& time) {
  SYSTEMTIME utc;
  if (!::FileTimeToSystemTime(&time, &utc)) {
    // Beyond what the system can express: the last second of the range.
    utc = SYSTEMTIME{};
    utc.wYear = 2037;
    utc.wMonth = 12;
    utc.wDay = 31;
    utc.wHour = 23;
    utc.wMinute = 59;
    utc.wSecond = 59;
  } else if (utc.wYear < 1970) {
    utc.wYear = 1970;
    utc.wMonth = 1;
    utc.wDay = 1;
  } else if (utc.wYear > 2037) {
    utc.wYear = 2037;
    utc.wMonth = 12;
    utc.wDay = 31;
  }
  // The clamp keeps the largest result at 2145916799, which still fits a signed 32-bit time.
  int64_t days = DaysFromCivil(utc.wYear, utc.wMonth, utc.wDay);
  return static_cast<uint32_t>(days * 86400 + utc.wHour * 3600 + utc.wMinute * 60 + utc.wSecond);
}

void FormatLocalTimestampExtra(uint32_t modified, uint32_t accessed, uint32_t created,
                               uint8_t out[kZipLocalExtraSize]) {
  out[0] = 'U';
  out[1] = 'T';
  // The length excludes the four bytes of tag and length: one flag byte and three 4-byte times
  // make 13.
  Put16(out + 2, 13);
  out[4] = 0x07;
  Put32(out + 5, modified);
  Put32(out + 9, accessed);
  Put32(out + 13, created);
}

void SetZipEntryTimes(const ZipFileTimes& times, ZipEntryRecord* entry,
                      uint8_t local_extra[kZipLocalExtraSize]) {
  DosDateTimeFromFileTime(times.modified, &entry->dos_time, &entry->dos_date);
  const uint32_t modified = ZipUnixTime(times.modified);
  FormatLocalTimestampExtra(modified, ZipUnixTime(times.accessed), ZipUnixTime(times.created),
                            local_extra);
  FormatCentralTimestampExtra(modified, entry->central_extra);
}

void FormatCentralTimestampExtra(uint32_t modified, uint8_t out[kZipCentralExtraSize]) {
  out[0] = 'U';
  out[1] = 'T';
  // One flag byte and the modification time alone. The flags below still name all three times,
  // since they describe the local field.
  Put16(out + 2, 5);
  out[4] = 0x07;
  Put32(out + 5, modified);
}

uint32_t ZipExternalAttributes(DWORD windows_attributes, bool executable_image) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE;
  uint32_t result = windows_attributes & kKept;
  // The Unix file type, directory or regular file, followed by owner read, write and execute bits.
  // A writable file with only the archive bit (0x20) gives 0x81800020, or 0x81C00020 when it is an
  // executable image.
  result |= (windows_attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0x40000000u : 0x80000000u;
  result |= 0x01000000u;
  if (!(windows_attributes & FILE_ATTRIBUTE_READONLY)) result |= 0x00800000u;
  if (executable_image) result |= 0x00400000u;
  return result;
}

int64_t ImageSignatureOffset(uint32_t size, const uint8_t* head, size_t head_length) {
  // The offset field occupies bytes 60 to 63, so a shorter head cannot be tested.
  if (size <= 40 || head_length < kImageHeadBytes) return -1;
  if (head[0] != 'M' || head[1] != 'Z') return -1;
  // 64-bit so that an offset near 4 GiB cannot wrap past the size test.
  uint64_t offset = Get32(head + 60);
  // With a size of 200, offset 147 passes and 148 is refused, which also keeps the four signature
  // bytes inside the source.
  if (offset + 52 >= size) return -1;
  return static_cast<int64_t>(offset);
}

bool IsImageSignature(const uint8_t* bytes, size_t length) {
  if (length >= 4 && bytes[0] == 'P' && bytes[1] == 'E' && bytes[2] == 0 && bytes[3] == 0) {
    return true;
  }
  // A short or failed read arrives as a small `length`; the two-letter signatures need only two
  // bytes.
  if (length < 2) return false;
  return (bytes[0] == 'N' && bytes[1] == 'E') || (bytes[0] == 'L' && bytes[1] == 'E') ||
         (bytes[0] == 'M' && bytes[1] == 'Z');
}

// The writer calls this twice per entry, first with provisional sizes and then over the same bytes
// with the final ones. That works because the length depends only on the name: a 5-byte name gives
// 30 + 5 + 17 = 52 both times.
size_t FormatLocalHeader(const ZipEntryRecord& entry, const uint8_t local_extra[kZipLocalExtraSize],
                         uint8_t* out) {
  Put32(out + 0, 0x04034B50);
  Put16(out + 4, entry.version_needed);
  Put16(out + 6, entry.flags);
  Put16(out + 8, entry.method);
  Put16(out + 10, entry.dos_time);
  Put16(out + 12, entry.dos_date);
  Put32(out + 14, entry.crc32);
  Put32(out + 18, entry.compressed_size);
  Put32(out + 22, entry.uncompressed_size);
  Put16(out + 26, entry.name_length);
  Put16(out + 28, static_cast<uint16_t>(kZipLocalExtraSize));
  std::memcpy(out + kZipLocalHeaderSize, entry.name, entry.name_length);
  std::memcpy(out + kZipLocalHeaderSize + entry.name_length, local_extra, kZipLocalExtraSize);
  return ZipLocalHeaderBytes(entry);
}

size_t FormatCentralHeader(const ZipEntryRecord& entry, uint8_t* out) {
  Put32(out + 0, 0x02014B50);
  Put16(out + 4, entry.version_made_by);
  Put16(out + 6, entry.version_needed);
  Put16(out + 8, entry.flags);
  Put16(out + 10, entry.method);
  Put16(out + 12, entry.dos_time);
  Put16(out + 14, entry.dos_date);
  Put32(out + 16, entry.crc32);
  Put32(out + 20, entry.compressed_size);
  Put32(out + 24, entry.uncompressed_size);
  Put16(out + 28, entry.name_length);
  Put16(out + 30, static_cast<uint16_t>(kZipCentralExtraSize));
  Put16(out + 32, 0);  // comment length
  Put16(out + 34, 0);  // disk number start
  Put16(out + 36, 0);  // internal attributes
  Put32(out + 38, entry.external_attributes);
  // Readers find the entry's local header through this offset from the start of the archive.
  Put32(out + 42, entry.local_header_offset);
  std::memcpy(out + kZipCentralHeaderSize, entry.name, entry.name_length);
  std::memcpy(out + kZipCentralHeaderSize + entry.name_length, entry.central_extra,
              kZipCentralExtraSize);
  return ZipCentralHeaderBytes(entry);
}

void FormatEndRecord(uint16_t entry_count, uint32_t directory_size, uint32_t directory_offset,
                     uint8_t out[kZipEndRecordSize]) {
  Put32(out + 0, 0x06054B50);
  // Both disk numbers are zero, and the entry count appears twice below, for this disk and for the
  // whole archive, because there is only one disk.
  Put16(out + 4, 0);
  Put16(out + 6, 0);
  Put16(out + 8, entry_count);
  Put16(out + 10, entry_count);
  Put32(out + 12, directory_size);
  Put32(out + 16, directory_offset);
  Put16(out + 20, 0);
}

}  // namespace reporter

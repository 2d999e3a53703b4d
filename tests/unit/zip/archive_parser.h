// Reads archives back field by field, straight from the format's tables, with
// no code shared with the writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reporter::test {

// The 30-byte fixed part in front of an entry's data, with its fields in file order, then the name
// and extra field that follow it.
struct LocalHeader {
  uint32_t signature = 0;
  uint16_t version_needed = 0, flags = 0, method = 0, dos_time = 0, dos_date = 0;
  uint32_t crc32 = 0, compressed_size = 0, uncompressed_size = 0;
  uint16_t name_length = 0, extra_length = 0;
  std::string name, extra;
  // Not stored in the file: worked out as the position in the archive where the entry's data
  // begins.
  uint64_t data_offset = 0;
};

// The 46-byte fixed part of a directory entry. It repeats much of the local header, and both
// copies are kept as read so that a test can compare them; the parser does not.
struct CentralHeader {
  uint32_t signature = 0;
  uint16_t version_made_by = 0, version_needed = 0, flags = 0, method = 0, dos_time = 0,
           dos_date = 0;
  uint32_t crc32 = 0, compressed_size = 0, uncompressed_size = 0;
  uint16_t name_length = 0, extra_length = 0, comment_length = 0, disk_start = 0,
           internal_attributes = 0;
  uint32_t external_attributes = 0, local_header_offset = 0;
  std::string name, extra;
};

struct EndRecord {
  uint32_t signature = 0;
  uint16_t disk = 0, directory_disk = 0, entries_on_disk = 0, entries_total = 0;
  uint32_t directory_size = 0, directory_offset = 0;
  uint16_t comment_length = 0;
};

// On an error, the entries read before the bad one stay in both lists. They are added in pairs, so
// central[i] and local[i] describe the same entry.
struct ParsedArchive {
  std::string error;  // empty when the whole structure was read
  EndRecord end;
  std::vector<CentralHeader> central;
  std::vector<LocalHeader> local;  // in central directory order
};

// Low byte first: 0x50 0x4B gives 0x4B50. The casts to uint8_t matter where char is signed, as a
// byte from 0x80 up would otherwise fill the high bits with ones. The caller must make sure that
// both bytes exist.
inline uint16_t Read16(const std::string& b, uint64_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// Two halves, the low one first: the bytes 50 4B 05 06 give 0x4B50 and 0x0605, together
// 0x06054B50.
inline uint32_t Read32(const std::string& b, uint64_t at) {
  return static_cast<uint32_t>(Read16(b, at)) | static_cast<uint32_t>(Read16(b, at + 2)) << 16;
}

// Works backwards from the end record to the directory, and from each directory entry to its local
// header. It stops at the first fault. A bare end record of 22 bytes with zero counts and sizes
// parses as an empty archive without error.
inline ParsedArchive ParseArchive(const std::string& b) {
  ParsedArchive out;
  if (b.size() < 22) {
    out.error = "shorter than an end record";
    return out;
  }
  const uint64_t e = b.size() - 22;  // no archive comment is ever written
  EndRecord& end = out.end;
  end.signature = Read32(b, e);
  end.disk = Read16(b, e + 4);
  end.directory_disk = Read16(b, e + 6);
  end.entries_on_disk = Read16(b, e + 8);
  end.entries_total = Read16(b, e + 10);
  end.directory_size = Read32(b, e + 12);
  end.directory_offset = Read32(b, e + 16);
  end.comment_length = Read16(b, e + 20);
  if (end.signature != 0x06054B50) {
    out.error = "no end record signature";
    return out;
  }
  // Added in 64 bits so that two large fields cannot wrap round to a matching sum. The check also
  // keeps the directory's start at or before e, which the bounds below rely on.
  if (uint64_t{end.directory_offset} + end.directory_size != e) {
    out.error = "central directory does not end at the end record";
    return out;
  }
  uint64_t at = end.directory_offset;
  for (unsigned i = 0; i < end.entries_total; ++i) {
    // The fixed part must fit before any of its fields is read; the signature and variable lengths
    // are judged only afterwards.
    if (at + 46 > e) {
      out.error = "central header past the directory";
      return out;
    }
    CentralHeader c;
    c.signature = Read32(b, at);
    c.version_made_by = Read16(b, at + 4);
    c.version_needed = Read16(b, at + 6);
    c.flags = Read16(b, at + 8);
    c.method = Read16(b, at + 10);
    c.dos_time = Read16(b, at + 12);
    c.dos_date = Read16(b, at + 14);
    c.crc32 = Read32(b, at + 16);
    c.compressed_size = Read32(b, at + 20);
    c.uncompressed_size = Read32(b, at + 24);
    c.name_length = Read16(b, at + 28);
    c.extra_length = Read16(b, at + 30);
    c.comment_length = Read16(b, at + 32);
    c.disk_start = Read16(b, at + 34);
    c.internal_attributes = Read16(b, at + 36);
    c.external_attributes = Read32(b, at + 38);
    c.local_header_offset = Read32(b, at + 42);
    // The comment is counted although it is not kept, since the next header starts behind it.
    uint64_t tail = uint64_t{c.name_length} + c.extra_length + c.comment_length;
    if (c.signature != 0x02014B50 || at + 46 + tail > e) {
      out.error = "bad central header " + std::to_string(i);
      return out;
    }
    c.name = b.substr(at + 46, c.name_length);
    c.extra = b.substr(at + 46 + c.name_length, c.extra_length);
    at += 46 + tail;

    uint64_t l = c.local_header_offset;
    // Local headers must lie wholly in front of the directory, so an offset pointing into the
    // directory is refused before anything is read there.
    if (l + 30 > end.directory_offset) {
      out.error = "local header past the data";
      return out;
    }
    LocalHeader h;
    h.signature = Read32(b, l);
    h.version_needed = Read16(b, l + 4);
    h.flags = Read16(b, l + 6);
    h.method = Read16(b, l + 8);
    h.dos_time = Read16(b, l + 10);
    h.dos_date = Read16(b, l + 12);
    h.crc32 = Read32(b, l + 14);
    h.compressed_size = Read32(b, l + 18);
    h.uncompressed_size = Read32(b, l + 22);
    h.name_length = Read16(b, l + 26);
    h.extra_length = Read16(b, l + 28);
    // For a first entry named a.log without an extra field, this is 0 + 30 + 5 = 35.
    h.data_offset = l + 30 + h.name_length + h.extra_length;
    // Uses the size in the local header, not the central one. As data_offset already counts name
    // and extra, passing this also puts both within bounds for the copies below.
    if (h.signature != 0x04034B50 || h.data_offset + h.compressed_size > end.directory_offset) {
      out.error = "bad local header " + std::to_string(i);
      return out;
    }
    h.name = b.substr(l + 30, h.name_length);
    h.extra = b.substr(l + 30 + h.name_length, h.extra_length);
    out.central.push_back(c);
    out.local.push_back(h);
  }
  // Catches a count that is too low: with two headers in the directory and a total of 1, the loop
  // ends short of the end record.
  if (at != e) out.error = "central directory size does not match its headers";
  return out;
}

}  // namespace reporter::test

/*
 * Writes real archives from source files in a temporary folder, reads them back and checks every
 * byte range that matters. The fixture writes sources with fixed times, stamps them again before
 * each archive and returns the finished file as a string. Some tests parse that string and compare
 * fields; others compare whole archives, which works only because equal input with equal stamps
 * gives equal bytes. Checksums and decompression are done here, apart from the writer's own code.
 * The later tests cover refused additions, size and entry limits, and a closed writer.
 */
#include "zip/zip_writer.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive_parser.h"
#include "temp_dir.h"
#include "zip_test_values.h"

namespace reporter {
namespace {

using test::ParseArchive;
using test::FileTimeOf;
using test::Le32;
using test::ParsedArchive;

// Bitwise CRC-32 (the reflected 0xEDB88320 polynomial), written out here so
// the check does not lean on the library the writer uses.
uint32_t ReferenceCrc32(const std::string& bytes) {
  // The register starts at all ones and is inverted at the end, so empty input gives ~0xFFFFFFFF =
  // 0, the value expected for the empty entry.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Inflates one raw Deflate stream; `used` gets the compressed bytes it took.
bool InflateRaw(const std::string& in, std::string* out, size_t* used) {
  z_stream z{};
  // Negative window bits tell zlib to expect a bare Deflate stream with no header or checksum
  // around it, as ZIP entries hold; 15 allows the full 32 KiB window.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buffer[65536];
  int result;
  // Each pass offers an empty 64 KiB buffer and appends the part that was filled. Z_OK means there
  // is more to do. A finished stream ends the loop with Z_STREAM_END; a cut one ends it with an
  // error once no progress is possible, so the loop cannot hang.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    result = inflate(&z, Z_NO_FLUSH);
    out->append(buffer, sizeof(buffer) - z.avail_out);
  } while (result == Z_OK);
  *used = in.size() - z.avail_in;
  inflateEnd(&z);
  // Success means that the stream's own end was reached. Bytes after that end are not an error
  // here; the caller finds them by comparing `used` with the input size.
  return result == Z_STREAM_END;
}

// A linear congruential generator: the same seed gives the same bytes on every run, and they
// hardly compress. The byte is taken from bits 23 to 30, because the low bits of such a generator
// repeat after short periods.
std::string PseudoRandom(size_t count, uint32_t seed) {
  std::string out(count, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  return out;
}

// Makes text that compresses well but is not one repeated line: the two numbers change with the
// line, for example 0 and 0 on the first, 1 and 7919 on the second.
std::string LogText(size_t lines) {
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    out += "[1220/231854.123:INFO:browser_main.cc(" + std::to_string(i % 997) +
           ")] tab " + std::to_string(i * 7919 % 104729) + " loaded\r\n";
  }
  return out;
}

// A file time counts 100-nanosecond ticks from 1601. The constant subtracted is the tick count at
// 1970, and the division drops any fraction of a second. The input must not lie before 1970, as
// the unsigned subtraction would wrap.
uint32_t UnixSeconds(const FILETIME& time) {
  uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return static_cast<uint32_t>((ticks - 116444736000000000ull) / 10000000ull);
}

// The name is what the archive will show, the source is the path on disk. They are independent, so
// one source can be added under many names.
struct Addition {
  std::wstring name;
  std::wstring source;
};

class ZipWriterTest : public ::testing::Test {
 protected:
  // 2021-03-04 05:06:08 UTC, within every range the format has.
  const FILETIME modified_ = FileTimeOf(2021, 3, 4, 5, 6, 8);
  // The three stamps differ in every part, so a time written to the wrong slot cannot pass for the
  // right one.
  const FILETIME accessed_ = FileTimeOf(2022, 7, 8, 9, 10, 11);
  const FILETIME created_ = FileTimeOf(2020, 1, 2, 3, 4, 5);

  // Writes a source file with the fixed times and returns its path.
  std::wstring Source(const std::wstring& file, const std::string& bytes) {
    // The order matters: writing the contents changes the modification time, so the stamp comes
    // last. The path is remembered so that Pack can stamp it again.
    std::wstring path = dir_.Sub(file);
    EXPECT_TRUE(test::WriteTestFile(path, bytes));
    sources_.push_back(path);
    Stamp(path);
    return path;
  }

  // Reading a source moves its access time, so every archive starts from the
  // same stamps.
  void Stamp(const std::wstring& path) {
    // Asks only for the right to write attributes, which is all that SetFileTime needs. This is
    // also granted for a read-only file, where a request for write access to the data would fail.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(::SetFileTime(h, &created_, &accessed_, &modified_));
    ::CloseHandle(h);
  }

  // The times as the platform reports them for a source.
  static void ReportedTimes(const std::wstring& path, FILETIME* created, FILETIME* accessed,
                            FILETIME* modified) {
    // Opens for attributes alone and reads no data, so looking at the times does not move the
    // access time.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(::GetFileTime(h, created, accessed, modified));
    ::CloseHandle(h);
  }

  // Packs the additions into a new archive and returns its bytes.
  std::string Pack(const std::vector<Addition>& additions, std::vector<ZipStatus>* statuses = nullptr,
                   const ZipWriter::Limits& limits = ZipWriter::Limits()) {
    // The counter gives each archive its own file, so a test can pack several times and compare
    // the results.
    std::wstring path = dir_.Sub(L"out" + std::to_wstring(archives_++) + L".zip");
    for (const std::wstring& source : sources_) Stamp(source);
    std::unique_ptr<ZipWriter> writer = ZipWriter::Create(path, limits);
    EXPECT_TRUE(writer);
    // The EXPECT above does not stop the function, so this return keeps a failed Create from being
    // followed by a call through a null pointer.
    if (!writer) return std::string();
    for (const Addition& a : additions) {
      ZipStatus status = writer->AddFile(a.name, a.source);
      // Results are appended in the order of the additions. A caller that reuses the vector must
      // clear it first.
      if (statuses) statuses->push_back(status);
    }
    EXPECT_EQ(writer->Close(), ZipOk);
    return test::ReadTestFile(path);
  }

  test::TempDir dir_;
  std::vector<std::wstring> sources_;
  int archives_ = 0;
};

struct SourceRow {
  std::wstring name;
  std::string stored_name;
  std::string content;
  uint16_t method;
};

TEST_F(ZipWriterTest, EveryHeaderFieldMatchesTheTables) {
  // The first row mixes noise with repetitive text, so both kinds of data pass through one Deflate
  // stream. The tgz row holds plain text yet expects method 0: the suffix decides, not the
  // contents. The empty row must stay last, since the checks at the end look at the last entry.
  const std::vector<SourceRow> rows = {
      {L"Process.dmp", "Process.dmp", PseudoRandom(70000, 1) + LogText(3000) + PseudoRandom(30000, 2), 8},
      {L"debug.log", "debug.log", LogText(500), 8},
      {L"README", "README", "no suffix at all", 8},
      {L"dir\\file.txt", "dir/file.txt", "inside a folder", 8},
      {L"inner.ZIP", "inner.ZIP", PseudoRandom(40000, 3), 0},
      {L"logs.tgz", "logs.tgz", "already packed", 0},
      {L"empty.log", "empty.log", "", 8},
  };
  std::vector<Addition> additions;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The files on disk are called src0, src1 and so on, without suffixes. The stored name and the
    // choice of method can therefore only come from the entry name.
    additions.push_back({rows[i].name, Source(L"src" + std::to_wstring(i), rows[i].content)});
  }
  std::vector<ZipStatus> statuses;
  std::string bytes = Pack(additions, &statuses);
  ASSERT_EQ(statuses, std::vector<ZipStatus>(rows.size(), ZipOk));

  ParsedArchive archive = ParseArchive(bytes);
  ASSERT_EQ(archive.error, "");
  EXPECT_EQ(archive.end.disk, 0);
  EXPECT_EQ(archive.end.directory_disk, 0);
  EXPECT_EQ(archive.end.entries_on_disk, rows.size());
  EXPECT_EQ(archive.end.entries_total, rows.size());
  EXPECT_EQ(archive.end.comment_length, 0);
  ASSERT_EQ(archive.central.size(), rows.size());

  // The creation time as reported (see ReportedCreationTime below).
  FILETIME created, accessed, modified;
  ReportedTimes(additions[0].source, &created, &accessed, &modified);
  EXPECT_EQ(UnixSeconds(modified), UnixSeconds(modified_));
  // Modification, access and creation follow the five leading bytes in this order. The first two
  // are the fixed stamps; the last is what the platform reported.
  const std::string local_extra = std::string("UT\x0D\x00\x07", 5) + Le32(UnixSeconds(modified_)) +
                                  Le32(UnixSeconds(accessed_)) + Le32(UnixSeconds(created));
  const std::string central_extra = std::string("UT\x05\x00\x07", 5) + Le32(UnixSeconds(modified_));
  // Offset at which the next local header must start. It begins at zero and moves to the end of
  // each entry's data, so a gap or an overlap anywhere breaks the next comparison.
  uint64_t next_header = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].stored_name);
    const SourceRow& row = rows[i];
    const test::CentralHeader& c = archive.central[i];
    const test::LocalHeader& l = archive.local[i];
    EXPECT_EQ(c.version_made_by, 0x0B17);
    EXPECT_EQ(c.version_needed, 20);
    EXPECT_EQ(c.method, row.method);
    // Flag value 2 goes with deflated entries only. Bit 3, which would announce a data descriptor,
    // is clear in both cases.
    EXPECT_EQ(c.flags, row.method == 8 ? 0x0002 : 0x0000);
    EXPECT_EQ(c.dos_time, 5 * 2048 + 6 * 32 + 8 / 2);
    EXPECT_EQ(c.dos_date, (2021 - 1980) * 512 + 3 * 32 + 4);
    EXPECT_EQ(c.crc32, ReferenceCrc32(row.content));
    EXPECT_EQ(c.uncompressed_size, row.content.size());
    EXPECT_EQ(c.name, row.stored_name);
    EXPECT_EQ(c.extra, central_extra);
    EXPECT_EQ(c.comment_length, 0);
    EXPECT_EQ(c.disk_start, 0);
    EXPECT_EQ(c.internal_attributes, 0);
    DWORD attributes = ::GetFileAttributesW(additions[i].source.c_str());
    // 0x8180 in the upper half is a regular file that its owner may read and write. The lower half
    // follows the attributes the system gives the source now, cut to the bits in 0x37.
    EXPECT_EQ(c.external_attributes, 0x81800000u | (attributes & 0x37));

    // The local header carries the same final values, and each header
    // follows the previous entry's data directly: no data descriptors.
    EXPECT_EQ(c.local_header_offset, next_header);
    EXPECT_EQ(l.version_needed, 20);
    EXPECT_EQ(l.flags, c.flags);
    EXPECT_EQ(l.method, c.method);
    EXPECT_EQ(l.dos_time, c.dos_time);
    EXPECT_EQ(l.dos_date, c.dos_date);
    EXPECT_EQ(l.crc32, c.crc32);
    EXPECT_EQ(l.compressed_size, c.compressed_size);
    EXPECT_EQ(l.uncompressed_size, c.uncompressed_size);
    EXPECT_EQ(l.name, row.stored_name);
    EXPECT_EQ(l.extra, local_extra);
    next_header = l.data_offset + l.compressed_size;

    std::string data = bytes.substr(l.data_offset, l.compressed_size);
    if (row.method == 0) {
      EXPECT_EQ(data, row.content);
    } else {
      std::string inflated;
      size_t used = 0;
      ASSERT_TRUE(InflateRaw(data, &inflated, &used));
      // The recorded compressed size must end exactly where the stream ends; successful inflation
      // alone would not notice spare bytes behind it.
      EXPECT_EQ(used, data.size());
      EXPECT_EQ(inflated, row.content);
    }
  }
  // After the loop this is the end of the last entry's data, and the central directory must start
  // right there.
  EXPECT_EQ(archive.end.directory_offset, next_header);
  // The empty source still has a finished (two-byte) Deflate stream.
  EXPECT_EQ(archive.central.back().crc32, 0u);
  EXPECT_EQ(archive.central.back().compressed_size, 2u);
}

TEST_F(ZipWriterTest, CreationTimeTakesTheLastSlot) {
  const std::wstring path = Source(L"a.log", "a");
  FILETIME created, accessed, modified;
  ReportedTimes(path, &created, &accessed, &modified);
  if (UnixSeconds(created) != UnixSeconds(created_)) {
    GTEST_SKIP() << "creation time not kept by the platform; see tests/wine-gaps.md";
  }
  ParsedArchive archive = ParseArchive(Pack({{L"a.log", path}}));
  ASSERT_EQ(archive.local.size(), 1u);
  // Skips 13 bytes: four of tag and size, one of flags and two times of four bytes. What remains
  // must be the creation time alone.
  EXPECT_EQ(archive.local[0].extra.substr(13), Le32(UnixSeconds(created_)));
}

TEST_F(ZipWriterTest, EmptyArchiveIsTheEndRecordAlone) {
  // Four signature bytes and 18 zeros make the 22 bytes of an end record: with no entries its
  // counts, directory size, directory offset and comment length are all zero.
  EXPECT_EQ(Pack({}), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST_F(ZipWriterTest, CreateTruncatesAndRefusesUnwritablePaths) {
  std::wstring path = dir_.Sub(L"old.zip");
  ASSERT_TRUE(test::WriteTestFile(path, std::string(1000, 'x')));
  std::unique_ptr<ZipWriter> writer = ZipWriter::Create(path);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->Close(), ZipOk);
  // The old file had 1000 bytes. A size of 22 shows that it was cut and not merely overwritten at
  // the front.
  EXPECT_EQ(test::ReadTestFile(path).size(), 22u);
  EXPECT_FALSE(ZipWriter::Create(dir_.Sub(L"no-such-folder\\a.zip")));
}

TEST_F(ZipWriterTest, ClosedWriterRefusesEverything) {
  std::unique_ptr<ZipWriter> writer = ZipWriter::Create(dir_.Sub(L"a.zip"));
  ASSERT_TRUE(writer);
  std::wstring source = Source(L"a.txt", "a");
  ASSERT_EQ(writer->AddFile(L"a.txt", source), ZipOk);
  EXPECT_EQ(writer->Close(), ZipOk);
  EXPECT_EQ(writer->AddFile(L"b.txt", source), ZipWriteFailed);
  EXPECT_EQ(writer->Close(), ZipWriteFailed);
  // The refused calls must not have touched the file either: a second directory or another entry
  // would change what is parsed here.
  EXPECT_EQ(ParseArchive(test::ReadTestFile(dir_.Sub(L"a.zip"))).central.size(), 1u);
}

// Asks by path, so it works while the writer still has the archive open. On failure it returns the
// largest 64-bit value, which no real file has as its size.
uint64_t FileSizeByName(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return ~0ull;
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// Additions that fail without touching the archive: the archive made around
// them is byte for byte the one made without them.
TEST_F(ZipWriterTest, RefusedAdditionsLeaveNoTrace) {
  const std::wstring a = Source(L"a.log", LogText(50));
  const std::wstring b = Source(L"b.bin", PseudoRandom(5000, 9));
  const std::wstring held = Source(L"held.log", "held open");
  // This handle shares both reading and writing, so the refusal below comes from AddFile's own
  // open, which does not accept another writer. It has to stay open until all rows have run.
  HANDLE writer_elsewhere = ::CreateFileW(held.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer_elsewhere, INVALID_HANDLE_VALUE);
  // Sparse, so 4 GiB costs nothing on disk.
  const std::wstring huge = dir_.Sub(L"huge.bin");
  {
    HANDLE h = ::CreateFileW(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    // 0x100000000 is one more than a 32-bit size field can hold, the smallest source that must be
    // refused for its size.
    size.QuadPart = 0x100000000ll;
    DWORD ignored = 0;
    ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    // Moving the pointer and then setting the end of file there gives the length without writing
    // data.
    EXPECT_TRUE(::SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && ::SetEndOfFile(h));
    ::CloseHandle(h);
  }

  struct Row {
    const char* what;
    Addition addition;
    ZipStatus status;
  };
  const std::vector<Row> rows = {
      {"missing source", {L"x.log", dir_.Sub(L"missing.log")}, ZipOpenFailed},
      {"source is a folder", {L"x.log", dir_.path()}, ZipOpenFailed},
      {"source held open for writing", {L"x.log", held}, ZipOpenFailed},
      {"empty name", {L"", a}, ZipBadArgument},
      {"name of 260 bytes", {std::wstring(260, L'n'), a}, ZipBadArgument},
      {"source of 4 GiB", {L"huge.bin", huge}, ZipWriteFailed},
  };
  const std::string expected = Pack({{L"a.log", a}, {L"b.bin", b}});
  ASSERT_EQ(ParseArchive(expected).central.size(), 2u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // This loop does not go through Pack, so it has to restore the stamps itself. The access time
    // is part of the local extra, and a moved one would make the archive differ from the expected
    // bytes.
    for (const std::wstring& source : sources_) Stamp(source);
    std::wstring path = dir_.Sub(L"refused.zip");
    std::unique_ptr<ZipWriter> writer = ZipWriter::Create(path);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->AddFile(L"a.log", a), ZipOk);
    // Taken after one good entry, so the comparison below shows that the refused addition neither
    // grew the file nor cut into what was there.
    uint64_t before = FileSizeByName(path);
    EXPECT_EQ(writer->AddFile(row.addition.name, row.addition.source), row.status);
    EXPECT_EQ(FileSizeByName(path), before);
    // Adding another entry after the refusal shows that the writer's offsets and entry count were
    // not disturbed.
    EXPECT_EQ(writer->AddFile(L"b.bin", b), ZipOk);
    EXPECT_EQ(writer->Close(), ZipOk);
    // Compared whole, without printing archives on failure.
    EXPECT_TRUE(test::ReadTestFile(path) == expected);
  }
  ::CloseHandle(writer_elsewhere);
}

TEST_F(ZipWriterTest, LongestNameFits) {
  const std::wstring a = Source(L"a.log", "x");
  std::string bytes = Pack({{std::wstring(259, L'n'), a}});
  ParsedArchive archive = ParseArchive(bytes);
  ASSERT_EQ(archive.error, "");
  ASSERT_EQ(archive.central.size(), 1u);
  EXPECT_EQ(archive.central[0].name, std::string(259, 'n'));
  EXPECT_EQ(archive.local[0].name, std::string(259, 'n'));
}

TEST_F(ZipWriterTest, ReadOnlySourceHasNoOwnerWrite) {
  const std::wstring path = Source(L"ro.log", "read only");
  // Comes after Source, since that has to write the file first. Pack can still stamp it, because
  // Stamp asks for attribute access only.
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  ASSERT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
  ParsedArchive archive = ParseArchive(Pack({{L"ro.log", path}}));
  ASSERT_EQ(archive.central.size(), 1u);
  uint32_t external = archive.central[0].external_attributes;
  // 0x8100 is a regular file with owner read alone, octal 0400; the usual 0x80 for owner write is
  // gone.
  EXPECT_EQ(external >> 16, 0x8100u);
  EXPECT_EQ(external & 0xFFFF, attributes & 0x37);
  EXPECT_TRUE(external & FILE_ATTRIBUTE_READONLY);
}

TEST_F(ZipWriterTest, ExecutableImagesGetOwnerExecute) {
  wchar_t self[MAX_PATH] = {};
  // The running test program serves as a real executable image, so no binary has to be kept beside
  // the tests.
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const std::string image = test::ReadTestFile(self);
  ASSERT_GT(image.size(), 1000u);
  // An "MZ" text file whose offset field points nowhere is not an image.
  std::string fake = "MZ" + std::string(58, ' ') + Le32(0x7FFFFFF0) + std::string(100, ' ');
  const std::wstring image_copy = Source(L"copy.exe", image);
  // The text is 2 + 58 + 4 + 100 = 164 bytes long with its offset field at byte 60, and that
  // offset lies far beyond the end. Both entries are named .exe, so only the contents can tell
  // them apart.
  const std::wstring fake_path = Source(L"fake.exe", fake);
  std::string bytes = Pack({{L"copy.exe", image_copy}, {L"fake.exe", fake_path}});
  ParsedArchive archive = ParseArchive(bytes);
  ASSERT_EQ(archive.central.size(), 2u);
  // 0x81C0 adds owner execute (0x40) to the usual 0x8180, which the fake keeps.
  EXPECT_EQ(archive.central[0].external_attributes >> 16, 0x81C0u);
  EXPECT_EQ(archive.central[1].external_attributes >> 16, 0x8180u);
  // The test reads the source; the data must still start at its first byte.
  std::string inflated;
  size_t used = 0;
  ASSERT_TRUE(InflateRaw(bytes.substr(archive.local[0].data_offset, archive.local[0].compressed_size),
                         &inflated, &used));
  EXPECT_EQ(inflated, image);
}

TEST_F(ZipWriterTest, EntryLimitRefusesTheEntryAndKeepsTheRest) {
  const std::wstring a = Source(L"a.log", "first");
  const std::wstring b = Source(L"b.log", "second");
  ZipWriter::Limits limits;
  limits.max_entries = 2;
  std::vector<ZipStatus> statuses;
  std::string bytes = Pack({{L"a.log", a}, {L"b.log", b}, {L"c.log", a}}, &statuses, limits);
  EXPECT_EQ(statuses, (std::vector<ZipStatus>{ZipOk, ZipOk, ZipWriteFailed}));
  // The refused third entry must leave nothing behind, neither data nor a directory record, so the
  // result equals an archive that was never asked for it.
  EXPECT_TRUE(bytes == Pack({{L"a.log", a}, {L"b.log", b}}));
}

TEST_F(ZipWriterTest, ArchiveSizeLimitRefusesTheEntryAndKeepsTheRest) {
  const std::wstring a = Source(L"a.log", LogText(100));
  const std::wstring big = Source(L"big.bin", PseudoRandom(100000, 4));
  const std::wstring stored = Source(L"big.zip", PseudoRandom(100000, 5));
  const std::wstring c = Source(L"c.log", LogText(10));
  const std::string expected = Pack({{L"a.log", a}, {L"c.log", c}});
  ZipWriter::Limits limits;
  // The limit is the exact size of the finished archive with a.log and c.log, directory and end
  // record included, so it leaves no byte to spare.
  limits.max_archive_bytes = static_cast<uint32_t>(expected.size());
  // Both the deflated and the stored copy run into the limit part way
  // through their data; the entry after them still fits exactly.
  std::vector<ZipStatus> statuses;
  std::string bytes = Pack({{L"a.log", a}, {L"big.bin", big}, {L"big.zip", stored}, {L"c.log", c}},
                           &statuses, limits);
  EXPECT_EQ(statuses, (std::vector<ZipStatus>{ZipOk, ZipWriteFailed, ZipWriteFailed, ZipOk}));
  EXPECT_TRUE(bytes == expected);

  // One byte less and c.log no longer fits. AddFile reports this and Close still succeeds, so the
  // room for the directory and the end record is already counted when an entry is added.
  limits.max_archive_bytes -= 1;
  statuses.clear();
  bytes = Pack({{L"a.log", a}, {L"c.log", c}}, &statuses, limits);
  EXPECT_EQ(statuses, (std::vector<ZipStatus>{ZipOk, ZipWriteFailed}));
  EXPECT_TRUE(bytes == Pack({{L"a.log", a}}));
}

TEST_F(ZipWriterTest, CentralDirectoryLargerThanOneBlock) {
  const std::wstring a = Source(L"a.log", "same bytes");
  std::vector<Addition> additions;
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) {
    // Each name has 7 + 200 + 4 characters and one to three digits. With 46 fixed bytes and nine
    // of extra, 150 records come to 40240 bytes, well over the 16384 checked below. The number
    // keeps the names distinct although the letters repeat after 26.
    std::string name = "folder\\" + std::string(200, static_cast<char>('a' + i % 26)) +
                       std::to_string(i) + ".log";
    names.push_back(name);
    // Widening character by character is enough because the names are pure ASCII.
    additions.push_back({std::wstring(name.begin(), name.end()), a});
  }
  ParsedArchive archive = ParseArchive(Pack(additions));
  ASSERT_EQ(archive.error, "");
  ASSERT_EQ(archive.central.size(), names.size());
  EXPECT_GT(archive.end.directory_size, 16384u);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string expected = names[i];
    // Index 6 is the backslash after "folder", which the archive stores as a slash.
    expected[6] = '/';
    EXPECT_EQ(archive.central[i].name, expected);
    EXPECT_EQ(archive.local[i].crc32, ReferenceCrc32("same bytes"));
  }
}

}  // namespace
}  // namespace reporter

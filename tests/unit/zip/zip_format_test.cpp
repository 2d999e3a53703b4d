/*
 * Checks the ZIP format helpers as plain functions: values go in, and the fields or bytes that
 * come out are compared with numbers worked out in the tests. Tables cover the edges of time
 * conversion, external attributes, suffixes that are stored, entry names and the two-step
 * detection of executable images. The header tests share one sample entry and one list of its
 * common fields, placed at offset 6 for the local header and 8 for the central one. Expected times
 * and DOS fields come from small local formulas, so an error in the helpers cannot hide in the
 * expectation.
 */
#include "zip/zip_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive_parser.h"
#include "zip_test_values.h"

namespace reporter {
namespace {

using test::FileTimeOf;
using test::Le32;

// Splits a raw tick count into its two halves; the first cast keeps the low 32 bits. It serves the
// rows whose value is chosen as a number and not as a calendar date, such as 0 and
// 0x8000000000000000.
FILETIME RawFileTime(uint64_t value) {
  FILETIME out;
  out.dwLowDateTime = static_cast<DWORD>(value);
  out.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return out;
}

// Multiplies where a packed field would be shifted: the hour starts at bit 11, the minute at bit
// 5. Seconds count in twos, so an odd one rounds down: 13:45:31 gives 26624 + 1440 + 15 = 28079.
uint16_t DosTime(int hour, int minute, int second) {
  return static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2);
}
// The year counts from 1980 and starts at bit 9, the month at bit 5. Month and day are one-based,
// so the earliest date, 1980-01-01, is 32 + 1 = 33 and not zero.
uint16_t DosDate(int year, int month, int day) {
  return static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day);
}

// One file time with its expected DOS pair and its expected Unix seconds. The two forms clamp at
// different years, so a row states both even where only one of them is at its edge.
struct TimeRow {
  const char* name;
  FILETIME time;
  uint16_t dos_time, dos_date;
  uint32_t unix_time;
};

class ZipTimeTest : public ::testing::TestWithParam<TimeRow> {};

TEST_P(ZipTimeTest, DosAndUnixForms) {
  const TimeRow& row = GetParam();
  // Both outputs start at a value that no row expects, so a conversion that leaves one of them
  // unwritten fails the comparison.
  uint16_t dos_time = 0xAAAA, dos_date = 0xAAAA;
  DosDateTimeFromFileTime(row.time, &dos_time, &dos_date);
  EXPECT_EQ(dos_time, row.dos_time);
  EXPECT_EQ(dos_date, row.dos_date);
  EXPECT_EQ(ZipUnixTime(row.time), row.unix_time);
}

// Rows sit on both sides of each clamp. For past_2037 the Unix form is midnight of 2037-12-31,
// 2145830400, plus 3:14:08 or 11648 seconds, which gives 2145842048, while the DOS form still
// holds the true date. The beyond_systemtime value is too large for the system to turn into a
// calendar reading, so there is no time of day to keep and both forms go to their last second.
INSTANTIATE_TEST_SUITE_P(
    Table, ZipTimeTest,
    ::testing::Values(
        TimeRow{"dos_epoch", FileTimeOf(1980, 1, 1, 0, 0, 0), 0, DosDate(1980, 1, 1), 315532800},
        TimeRow{"ordinary_odd_second", FileTimeOf(2020, 6, 15, 13, 45, 31), DosTime(13, 45, 31),
                DosDate(2020, 6, 15), 1592228731},
        // Before 1980 the DOS form clamps to its first second.
        TimeRow{"just_before_dos", FileTimeOf(1979, 12, 31, 23, 59, 59), 0, DosDate(1980, 1, 1),
                315532799},
        TimeRow{"unix_epoch", FileTimeOf(1970, 1, 1, 0, 0, 0), 0, DosDate(1980, 1, 1), 0},
        // Before 1970 the date becomes 1970-01-01, the time of day stays.
        TimeRow{"just_before_unix", FileTimeOf(1969, 12, 31, 23, 59, 59), 0, DosDate(1980, 1, 1),
                86399},
        TimeRow{"zero_filetime", RawFileTime(0), 0, DosDate(1980, 1, 1), 0},
        TimeRow{"noon_1601", FileTimeOf(1601, 1, 1, 12, 0, 0), 0, DosDate(1980, 1, 1), 43200},
        TimeRow{"last_unix_second", FileTimeOf(2037, 12, 31, 23, 59, 59), DosTime(23, 59, 59),
                DosDate(2037, 12, 31), 2145916799},
        // After 2037 the date becomes 2037-12-31, the time of day stays.
        TimeRow{"past_2037", FileTimeOf(2038, 1, 19, 3, 14, 8), DosTime(3, 14, 8),
                DosDate(2038, 1, 19), 2145842048},
        TimeRow{"year_2100", FileTimeOf(2100, 5, 5, 10, 0, 0), DosTime(10, 0, 0),
                DosDate(2100, 5, 5), 2145866400},
        TimeRow{"last_dos_second", FileTimeOf(2107, 12, 31, 23, 59, 59), DosTime(23, 59, 59),
                DosDate(2107, 12, 31), 2145916799},
        // After 2107 the DOS form clamps to its last second.
        TimeRow{"past_dos", FileTimeOf(2108, 1, 1, 0, 0, 0), DosTime(23, 59, 59),
                DosDate(2107, 12, 31), 2145830400},
        TimeRow{"beyond_systemtime", RawFileTime(0x8000000000000000ull), DosTime(23, 59, 59),
                DosDate(2107, 12, 31), 2145916799}),
    [](const ::testing::TestParamInfo<TimeRow>& info) { return std::string(info.param.name); });

TEST(ZipTimestampExtra, LocalAndCentralForms) {
  uint8_t local[kZipLocalExtraSize];
  FormatLocalTimestampExtra(0x11223344, 0x55667788, 0x99AABBCC, local);
  // The size field holds 13: one flag byte and three four-byte times. The four bytes of tag and
  // size are not counted, so the whole block is 17 bytes. Every byte of the times differs, which
  // shows a wrong byte order or a swapped time at once.
  const uint8_t expected_local[] = {0x55, 0x54, 13,   0,    0x07, 0x44, 0x33, 0x22, 0x11,
                                    0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99};
  EXPECT_EQ(0, std::memcmp(local, expected_local, sizeof(local)));

  uint8_t central[kZipCentralExtraSize];
  FormatCentralTimestampExtra(0x11223344, central);
  // The central form carries the first time alone, so its size is 1 + 4 = 5. The flag byte stays 7
  // all the same, as it matches the local form and not the number of times present here.
  const uint8_t expected_central[] = {0x55, 0x54, 5, 0, 0x07, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(0, std::memcmp(central, expected_central, sizeof(central)));
}

// The three times go to three places; each is told apart here by its own
// year, day and second.
TEST(ZipEntryTimes, EachTimeInItsOwnField) {
  ZipFileTimes times;
  times.created = FileTimeOf(2001, 2, 3, 4, 5, 6);
  times.accessed = FileTimeOf(2011, 12, 13, 14, 15, 16);
  times.modified = FileTimeOf(2021, 3, 4, 5, 6, 8);
  ZipEntryRecord entry;
  uint8_t local[kZipLocalExtraSize];
  // One call fills three places: the DOS fields and the central extra inside the entry, and the
  // local extra in the caller's buffer.
  SetZipEntryTimes(times, &entry, local);

  // Only the modification time has a DOS form. Its second is even, so the two-second unit loses
  // nothing: 8 becomes 4.
  EXPECT_EQ(entry.dos_time, DosTime(5, 6, 8));
  EXPECT_EQ(entry.dos_date, DosDate(2021, 3, 4));
  // Seconds since 1970 of the modification, access and creation times.
  const std::string modified = Le32(1614834368u);
  // The length 5 is passed because the literal contains a zero byte; without it the string would
  // end after the size's low byte.
  const std::string local_expected =
      std::string("UT\x0D\x00\x07", 5) + modified + Le32(1323785716u) + Le32(981173106u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(local), sizeof(local)), local_expected);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.central_extra),
                        sizeof(entry.central_extra)),
            std::string("UT\x05\x00\x07", 5) + modified);
}

// The expected value has two halves: a Unix file mode in the upper 16 bits and the DOS attribute
// bits in the lower ones.
struct AttributeRow {
  const char* name;
  DWORD windows;
  bool image;
  uint32_t expected;
};

class ZipAttributesTest : public ::testing::TestWithParam<AttributeRow> {};

TEST_P(ZipAttributesTest, Row) {
  EXPECT_EQ(ZipExternalAttributes(GetParam().windows, GetParam().image), GetParam().expected);
}

// In the upper half 0x8180 is a regular file with owner read and write (octal 0600), 0x4180 the
// same rights on a directory. Read-only takes away 0x80 (owner write) and an image adds 0x40
// (owner execute), so a read-only image has 0x8140. The lower half keeps only the bits in 0x37;
// FILE_ATTRIBUTE_NORMAL is 0x80 and therefore leaves zero there.
INSTANTIATE_TEST_SUITE_P(
    Table, ZipAttributesTest,
    ::testing::Values(
        AttributeRow{"archive_only", FILE_ATTRIBUTE_ARCHIVE, false, 0x81800020},
        AttributeRow{"read_only", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, false,
                     0x81000021},
        AttributeRow{"normal", FILE_ATTRIBUTE_NORMAL, false, 0x81800000},
        AttributeRow{"hidden_system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, false,
                     0x81800006},
        AttributeRow{"directory", FILE_ATTRIBUTE_DIRECTORY, false, 0x41800010},
        AttributeRow{"other_bits_dropped",
                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_COMPRESSED |
                         FILE_ATTRIBUTE_SPARSE_FILE | 0x40,
                     false, 0x81800020},
        AttributeRow{"image", FILE_ATTRIBUTE_ARCHIVE, true, 0x81C00020},
        AttributeRow{"read_only_image", FILE_ATTRIBUTE_READONLY, true, 0x81400001}),
    [](const ::testing::TestParamInfo<AttributeRow>& info) { return std::string(info.param.name); });

struct SuffixRow {
  const char* name;
  bool stored;
};

class ZipStoredNameTest : public ::testing::TestWithParam<SuffixRow> {};

TEST_P(ZipStoredNameTest, Row) {
  const char* name = GetParam().name;
  // The name is added to the failure text because this table has no name generator: dots and
  // slashes are not allowed in GoogleTest parameter names, so the rows are merely numbered.
  EXPECT_EQ(IsStoredZipName(name, std::strlen(name)), GetParam().stored) << name;
}

// Only the end of the name counts, in either letter case: a.zip.log and a.zipx are not stored,
// while .gz matches with nothing before the dot. The list of suffixes is fixed and does not take
// in every packed format, as a.7z and a.bz2 show.
INSTANTIATE_TEST_SUITE_P(
    Table, ZipStoredNameTest,
    ::testing::Values(SuffixRow{"a.zip", true}, SuffixRow{"REPORT.ZIP", true},
                      SuffixRow{"x.tgz", true}, SuffixRow{"x.TgZ", true}, SuffixRow{"a.Z", true},
                      SuffixRow{"a.z", true}, SuffixRow{"a.zoo", true}, SuffixRow{"a.arc", true},
                      SuffixRow{"a.lzh", true}, SuffixRow{"a.arj", true},
                      SuffixRow{"a.tar.gz", true}, SuffixRow{".gz", true},
                      SuffixRow{"debug.log", false}, SuffixRow{"Process.dmp", false},
                      SuffixRow{"README", false}, SuffixRow{"a.zip.log", false},
                      SuffixRow{"a.zipx", false}, SuffixRow{"a.", false},
                      SuffixRow{"dir.zip/file", false}, SuffixRow{"a.7z", false},
                      SuffixRow{"a.bz2", false}));

// The input is a std::wstring and not a literal pointer, so that a row can carry a NUL inside it.
// The narrow form is compared only where ok is true.
struct NameRow {
  const char* label;
  std::wstring wide;
  bool ok;
  std::string narrow;
};

class ZipEntryNameTest : public ::testing::TestWithParam<NameRow> {};

TEST_P(ZipEntryNameTest, Row) {
  const NameRow& row = GetParam();
  ZipEntryRecord entry;
  ASSERT_EQ(SetZipEntryName(row.wide, CP_ACP, &entry), row.ok);
  if (row.ok) {
    // Built from the stored length, so the check does not depend on a terminator after the name.
    EXPECT_EQ(std::string(entry.name, entry.name_length), row.narrow);
  }
}

// The limit is 259 bytes after conversion. The explicit lengths 4 and 5 keep the embedded NULs in
// the input; the name then ends at the first one, so "ab", NUL, "cd" becomes "ab" and a leading
// NUL counts as an empty name. The characters are all ASCII, which keeps the result the same under
// the ANSI code page of the machine.
INSTANTIATE_TEST_SUITE_P(
    Table, ZipEntryNameTest,
    ::testing::Values(
        NameRow{"plain", L"Process.dmp", true, "Process.dmp"},
        NameRow{"backslashes", L"dir\\sub\\file.txt", true, "dir/sub/file.txt"},
        NameRow{"slash_kept", L"dir/file.txt", true, "dir/file.txt"},
        NameRow{"empty", L"", false, ""},
        NameRow{"empty_before_nul", std::wstring(L"\0abc", 4), false, ""},
        NameRow{"cut_at_nul", std::wstring(L"ab\0cd", 5), true, "ab"},
        NameRow{"longest", std::wstring(259, L'n'), true, std::string(259, 'n')},
        NameRow{"one_too_long", std::wstring(260, L'n'), false, ""},
        NameRow{"past_conversion_buffer", std::wstring(600, L'n'), false, ""}),
    [](const ::testing::TestParamInfo<NameRow>& info) { return std::string(info.param.label); });

TEST(ZipEntryName, SingleByteCodePage) {
  ZipEntryRecord entry;
  ASSERT_TRUE(SetZipEntryName(L"caf\u00e9\\na\u00efve.log", 1252, &entry));
  // Code page 1252 gives E9 and EF for the two accented letters. Each hex escape ends where it
  // should because the next character, a slash or a v, is not a hex digit.
  EXPECT_EQ(std::string(entry.name, entry.name_length), "caf\xe9/na\xefve.log");
  // Each unit below takes one byte, so 259 of them still fit, 260 do not.
  EXPECT_TRUE(SetZipEntryName(std::wstring(259, L'\u00e9'), 1252, &entry));
  EXPECT_FALSE(SetZipEntryName(std::wstring(260, L'\u00e9'), 1252, &entry));
}

// The path separator must be told from a trail byte with the same value 5C. Replacing that byte
// without regard to its lead byte would break the character in two and invent a folder.
TEST(ZipEntryName, DoubleByteCodePageKeepsTrailBytes) {
  CPINFO info;
  if (!::GetCPInfo(932, &info)) GTEST_SKIP() << "code page 932 not installed";
  ZipEntryRecord entry;
  // U+8868 is 95 5C in code page 932: its second byte is not a separator.
  ASSERT_TRUE(SetZipEntryName(L"dir\\\u8868.log", 932, &entry));
  EXPECT_EQ(std::string(entry.name, entry.name_length), "dir/\x95\x5C.log");
  // Two bytes a unit: 129 units fit in the field, 130 do not.
  EXPECT_TRUE(SetZipEntryName(std::wstring(129, L'\u8868') + L"x", 932, &entry));
  // 129 units and the x make 2 * 129 + 1 = 259 bytes, the longest name allowed; 130 units make
  // 260. The limit is thus on converted bytes, not on characters.
  EXPECT_FALSE(SetZipEntryName(std::wstring(130, L'\u8868'), 932, &entry));
}

struct ImageRow {
  const char* name;
  uint32_t size;
  std::string head;        // first bytes of the source
  int64_t offset;          // expected offset of the signature, -1 for none
  std::string signature;   // bytes found there
  bool image;
};

// Builds the first 64 bytes of a DOS header: the two magic letters, and at byte 60 the
// little-endian offset of the newer header. An offset of 128 puts 0x80 in byte 60 and zeros in the
// next three.
std::string Head(const char* first_two, uint32_t offset) {
  std::string head(64, '\0');
  head[0] = first_two[0];
  head[1] = first_two[1];
  for (int i = 0; i < 4; ++i) head[60 + i] = static_cast<char>(offset >> (8 * i));
  return head;
}

class ZipImageTest : public ::testing::TestWithParam<ImageRow> {};

// Runs the two steps in the order a caller needs: the first finds where the signature should be,
// the second judges the bytes read there. A negative offset ends it, so the signature given in
// such a row is not looked at.
TEST_P(ZipImageTest, Row) {
  const ImageRow& row = GetParam();
  int64_t offset = ImageSignatureOffset(
      row.size, reinterpret_cast<const uint8_t*>(row.head.data()), row.head.size());
  EXPECT_EQ(offset, row.offset);
  bool image = offset >= 0 &&
               IsImageSignature(reinterpret_cast<const uint8_t*>(row.signature.data()),
                                row.signature.size());
  EXPECT_EQ(image, row.image);
}

// With an offset of 128 the limit is 128 + 52 = 180, so size 180 is refused and 181 accepted. For
// 0xFFFFFFF0 the same sum in 32 bits would wrap to 36 and seem to fit, so the row demands a check
// that cannot wrap. A head of 63 bytes lacks the last byte of the offset field. PE needs all four
// of its bytes, while two are enough for NE, LE and MZ.
INSTANTIATE_TEST_SUITE_P(
    Table, ZipImageTest,
    ::testing::Values(
        ImageRow{"pe", 4096, Head("MZ", 128), 128, std::string("PE\0\0", 4), true},
        ImageRow{"pe_bad_tail", 4096, Head("MZ", 128), 128, std::string("PE\0\1", 4), false},
        ImageRow{"pe_short", 4096, Head("MZ", 128), 128, std::string("PE\0", 3), false},
        ImageRow{"ne", 4096, Head("MZ", 128), 128, "NEzz", true},
        ImageRow{"le", 4096, Head("MZ", 128), 128, "LE", true},
        ImageRow{"mz_again", 4096, Head("MZ", 128), 128, "MZ", true},
        ImageRow{"other_signature", 4096, Head("MZ", 128), 128, "XE\0\0", false},
        ImageRow{"nothing_read", 4096, Head("MZ", 128), 128, "", false},
        ImageRow{"not_mz", 4096, Head("ZM", 128), -1, "PE", false},
        // h + 52 must stay below the size.
        ImageRow{"offset_at_limit", 180, Head("MZ", 128), -1, "PE", false},
        ImageRow{"offset_just_inside", 181, Head("MZ", 128), 128, std::string("PE\0\0", 4), true},
        ImageRow{"offset_would_wrap", 4096, Head("MZ", 0xFFFFFFF0u), -1, "PE", false},
        ImageRow{"forty_bytes", 40, Head("MZ", 0), -1, "MZ", false},
        ImageRow{"head_short", 63, Head("MZ", 0).substr(0, 63), -1, "MZ", false}),
    [](const ::testing::TestParamInfo<ImageRow>& info) { return std::string(info.param.name); });

// Sets the fields directly, without the name, time and attribute helpers, so a header test fails
// only over layout. The values differ from field to field, and the multi-byte ones show a reversed
// byte order.
ZipEntryRecord SampleEntry() {
  ZipEntryRecord entry;
  entry.flags = 0x0002;
  entry.method = 8;
  entry.dos_time = 0x6D2F;
  entry.dos_date = 0x50CF;
  entry.crc32 = 0xCBF43926;
  entry.compressed_size = 0x01020304;
  entry.uncompressed_size = 0x0A0B0C0D;
  // Copies nine bytes without a terminator; name_length alone marks the end of the name.
  std::memcpy(entry.name, "dir/a.log", 9);
  entry.name_length = 9;
  FormatCentralTimestampExtra(0x5F000000, entry.central_extra);
  entry.external_attributes = 0x81800020;
  entry.local_header_offset = 0x00ABCDEF;
  return entry;
}

// One little-endian field of a header: where it starts, its width in bytes
// and the value it must hold.
struct HeaderField {
  uint64_t offset;
  int width;
  uint32_t value;
};

// The fields of SampleEntry from its flags to its name length, which both
// headers hold in this order from `at` on.
std::vector<HeaderField> SampleEntryFields(uint64_t at) {
  return {
      {at, 2, 0x0002},           // flags
      {at + 2, 2, 8},            // method
      {at + 4, 2, 0x6D2F},       // DOS time
      {at + 6, 2, 0x50CF},       // DOS date
      {at + 8, 4, 0xCBF43926},   // CRC-32
      {at + 12, 4, 0x01020304},  // compressed size
      {at + 16, 4, 0x0A0B0C0D},  // uncompressed size
      {at + 20, 2, 9},           // name length
  };
}

// Reads each listed field back from the header bytes and compares it. A failed ASSERT leaves this
// helper only, so the calling test goes on to its next check.
void ExpectFields(const std::string& header, const std::vector<HeaderField>& fields) {
  for (const HeaderField& field : fields) {
    SCOPED_TRACE(testing::Message() << "field at " << field.offset);
    ASSERT_TRUE(field.width == 2 || field.width == 4);
    // Must hold before the read below, as a header that is too short would otherwise be read past
    // its end.
    ASSERT_LE(field.offset + field.width, header.size());
    EXPECT_EQ(field.width == 2 ? test::Read16(header, field.offset)
                               : test::Read32(header, field.offset),
              field.value);
  }
}

TEST(ZipHeaders, LocalHeaderFields) {
  ZipEntryRecord entry = SampleEntry();
  uint8_t extra[kZipLocalExtraSize];
  FormatLocalTimestampExtra(1, 2, 3, extra);
  uint8_t out[kZipMaxLocalHeaderBytes];
  size_t length = FormatLocalHeader(entry, extra, out);
  // 30 fixed bytes, the nine of the name and the 17 of the local extra, 56 in all.
  ASSERT_EQ(length, 30u + 9 + 17);
  std::string b(reinterpret_cast<char*>(out), length);
  ExpectFields(b, {
                      {0, 4, 0x04034B50},  // signature "PK\3\4"
                      {4, 2, 20},          // version needed
                      {28, 2, 17},         // extra length
                  });
  // The shared fields run from byte 6 up to byte 28, where the extra length starts, so the two
  // lists together cover the whole fixed part.
  ExpectFields(b, SampleEntryFields(6));
  EXPECT_EQ(b.substr(30, 9), "dir/a.log");
  // Takes everything from 39 = 30 + 9 to the end, so the extra must be the last thing in the
  // header.
  EXPECT_EQ(b.substr(39), std::string(reinterpret_cast<char*>(extra), 17));
}

TEST(ZipHeaders, CentralHeaderFields) {
  ZipEntryRecord entry = SampleEntry();
  uint8_t out[kZipMaxCentralHeaderBytes];
  size_t length = FormatCentralHeader(entry, out);
  // 46 fixed bytes, nine of name and nine of extra. The central extra comes from the entry itself,
  // which is why this call takes no extra buffer.
  ASSERT_EQ(length, 46u + 9 + 9);
  std::string b(reinterpret_cast<char*>(out), length);
  ExpectFields(b, SampleEntryFields(8));
  ExpectFields(b, {
                      {0, 4, 0x02014B50},   // signature "PK\1\2"
                      {4, 2, 0x0B17},       // made by: NTFS, 2.3
                      {6, 2, 20},           // version needed
                      {30, 2, 9},           // extra length
                      {32, 2, 0},           // comment length
                      {34, 2, 0},           // disk
                      {36, 2, 0},           // internal attributes
                      {38, 4, 0x81800020},  // external attributes
                      {42, 4, 0x00ABCDEF},  // local header offset
                  });
  EXPECT_EQ(b.substr(46, 9), "dir/a.log");
  // The time 0x5F000000 set in SampleEntry appears low byte first, starting at byte 60 of the
  // header.
  EXPECT_EQ(b.substr(55), std::string("UT\x05\x00\x07\x00\x00\x00\x5F", 9));
}

TEST(ZipHeaders, EndRecordFields) {
  uint8_t out[kZipEndRecordSize];
  // The entry count is passed once and must appear twice, at 8 and at 10. The disk numbers and the
  // comment length are not arguments and must be zero.
  FormatEndRecord(0x0102, 0x03040506, 0x0708090A, out);
  std::string b(reinterpret_cast<char*>(out), sizeof(out));
  ASSERT_EQ(b.size(), 22u);
  ExpectFields(b, {
                      {0, 4, 0x06054B50},   // signature "PK\5\6"
                      {4, 2, 0},            // this disk
                      {6, 2, 0},            // the directory's disk
                      {8, 2, 0x0102},       // entries on this disk
                      {10, 2, 0x0102},      // entries in all
                      {12, 4, 0x03040506},  // directory size
                      {16, 4, 0x0708090A},  // directory offset
                      {20, 2, 0},           // comment length
                  });
}

}  // namespace
}  // namespace reporter

/*
 * Checks that PackEntries writes a map of entry names and source files into a ZIP archive, and
 * that it reports failure for an empty map, an unreadable source or an archive path it cannot
 * create. The names are read back from the raw bytes by the small ZIP reader below.
 */
#include "jobs/archive_entries.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace reporter {
namespace {

using test::Exists;
using test::ReadTestFile;
using test::TempDir;
using test::WriteTestFile;

// Each byte goes through unsigned char first, because a plain char above 0x7f could be
// sign-extended and spoil the higher bits. The caller must make sure that four bytes exist at the
// offset.
uint32_t Le32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}
uint16_t Le16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Entry names from the central directory, in their order there.
std::vector<std::string> CentralNames(const std::string& zip) {
  std::vector<std::string> names;
  // The end record is looked for only in the last 22 bytes, so an archive that ends in a comment
  // gives no names, as does a missing or cut-off one.
  if (zip.size() < 22 || Le32(zip, zip.size() - 22) != 0x06054b50) return names;
  const size_t end = zip.size() - 22;
  size_t at = Le32(zip, end + 16);
  for (uint16_t i = 0; i < Le16(zip, end + 10) && at + 46 <= zip.size(); ++i) {
    if (Le32(zip, at) != 0x02014b50) break;
    const uint16_t name_length = Le16(zip, at + 28);
    names.push_back(zip.substr(at + 46, name_length));
    // The record's fixed 46 bytes are followed by the name, the extra field and the comment, each
    // of variable length.
    at += 46 + name_length + Le16(zip, at + 30) + Le16(zip, at + 32);
  }
  return names;
}

// The entries are added in the opposite order; '.' sorts before '_', so zarnwifi.log comes first
// in the archive.
TEST(PackEntriesTest, PacksEveryEntryInMapOrder) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"one"), "first"));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"two"), std::string(5000, 'z')));
  ArchiveEntryMap entries;
  entries.emplace(L"zarnwifi_net_info.json", FilePath(dir.Sub(L"two")));
  entries.emplace(L"zarnwifi.log", FilePath(dir.Sub(L"one")));
  const std::wstring archive = dir.Sub(L"out.zip");

  ASSERT_TRUE(PackEntries(archive, entries));
  EXPECT_EQ(CentralNames(ReadTestFile(archive)),
            (std::vector<std::string>{"zarnwifi.log", "zarnwifi_net_info.json"}));
  EXPECT_EQ(ReadTestFile(dir.Sub(L"one")), "first");  // sources only read
}

TEST(PackEntriesTest, EmptyMapMakesNoArchive) {
  TempDir dir;
  EXPECT_FALSE(PackEntries(dir.Sub(L"out.zip"), ArchiveEntryMap()));
  EXPECT_FALSE(Exists(dir.Sub(L"out.zip")));
}

// The readable entry "a" sorts before "b", so one good entry must not hide the failure of a later
// one.
TEST(PackEntriesTest, FailsOnAnEntryThatCannotBeRead) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"one"), "first"));
  ASSERT_TRUE(::CreateDirectoryW(dir.Sub(L"folder").c_str(), nullptr));
  for (const wchar_t* bad : {L"missing", L"folder"}) {
    ArchiveEntryMap entries;
    entries.emplace(L"a", FilePath(dir.Sub(L"one")));
    entries.emplace(L"b", FilePath(dir.Sub(bad)));
    EXPECT_FALSE(PackEntries(dir.Sub(L"out.zip"), entries)) << bad;
  }
}

// The parent folder does not exist, and PackEntries is expected to fail, not to create it.
TEST(PackEntriesTest, FailsWhenTheArchiveCannotBeCreated) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"one"), "first"));
  ArchiveEntryMap entries;
  entries.emplace(L"a", FilePath(dir.Sub(L"one")));
  EXPECT_FALSE(PackEntries(dir.Sub(L"no-such-folder\\out.zip"), entries));
}

}  // namespace
}  // namespace reporter

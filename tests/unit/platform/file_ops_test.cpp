/*
 * Runs the file operations against real files in a fresh TempDir per test: removal, existence
 * checks, whole-file writes, copies and reads in order. A test lays out files and folders with its
 * own helpers, makes the call, then looks at the disk again, so a wrong return value and a wrong
 * effect both show. The reading tests depend on call order, because the open handle carries the
 * position from one read to the next.
 */
#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <winioctl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "test_process.h"

namespace reporter {
namespace {

using test::Exists;
using test::ReadTestFile;
using test::TempDir;
using test::WriteTestFile;

FilePath P(const std::wstring& text) { return FilePath(text); }

// Creates one level only and gives false for a folder that already exists, so trees are built from
// the top down.
bool MakeDir(const std::wstring& path) { return ::CreateDirectoryW(path.c_str(), nullptr) != 0; }

// The other attributes are kept. A failed ASSERT leaves only this helper: the calling test is
// marked as failed but runs on.
void SetReadOnly(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_READONLY));
}

// A missing file also gives false. That check has to come first, because INVALID_FILE_ATTRIBUTES
// has every bit set and would pass the mask.
bool IsReadOnly(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// A path of exactly `units` units inside `dir`, made through the long-path
// prefix so that it can exist although the plain call cannot reach it.
std::wstring PathOfLength(const TempDir& dir, size_t units) {
  // The file name fills what the folder leaves: with a base of 60 units, 260 asks for 200 letters.
  // The requested length must not be below the base length, or the unsigned subtraction wraps, and
  // the name itself must stay within the 255 units that Windows file systems allow for one
  // component.
  std::wstring base = dir.path() + L"\\";
  return base + std::wstring(units - base.size(), L'n');
}

// Makes `link` a junction to `target`; false (with the last error) where the
// file system cannot hold one.
bool MakeJunction(const std::wstring& link, const std::wstring& target) {
  // A junction is an ordinary empty folder with reparse data attached, so the folder has to exist
  // first.
  if (!MakeDir(link)) return false;
  // Backup semantics are what lets CreateFileW open a folder at all; the reparse flag opens the
  // folder itself and does not follow a link.
  UniqueFileHandle handle(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
  if (!handle) return false;
  // Laid out as the system expects mount point data: an 8-byte header, four 16-bit fields, then
  // both names in one array. The zero fill leaves substitute_offset at 0 and supplies the
  // terminator after each name. Both names with their terminators must fit in 1,024 units, which
  // allows a target of up to 509.
  struct {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset, substitute_length, print_offset, print_length;
    wchar_t names[1024];
  } buffer = {};
  // The substitute name is the one the system follows, in its internal form with this prefix; the
  // print name is for display.
  std::wstring substitute = L"\\??\\" + target;
  // Lengths and offsets are in bytes, and the lengths leave out the terminators. A target of 4
  // units gives a substitute of 8 units or 16 bytes, a print name of 8 bytes and a print offset of
  // 18.
  const WORD substitute_bytes = static_cast<WORD>(substitute.size() * 2);
  const WORD print_bytes = static_cast<WORD>(target.size() * 2);
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.names, substitute.c_str(), substitute_bytes);
  std::memcpy(buffer.names + substitute.size() + 1, target.c_str(), print_bytes);
  buffer.substitute_length = substitute_bytes;
  buffer.print_offset = static_cast<WORD>(substitute_bytes + 2);
  buffer.print_length = print_bytes;
  // Counts everything after the header: the four 16-bit fields, then each name with its 2-byte
  // terminator. For the 4-unit target that is 8 + 16 + 2 + 8 + 2 = 36, and the request passes 44
  // with the header.
  buffer.data_length = static_cast<WORD>(8 + substitute_bytes + 2 + print_bytes + 2);
  DWORD returned = 0;
  return ::DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, &buffer, buffer.data_length + 8,
                           nullptr, 0, &returned, nullptr) != 0;
}

// --- RemovePath ---------------------------------------------------------

TEST(RemovePath, EmptyAndMissingPathsCountAsRemoved) {
  TempDir dir;
  EXPECT_TRUE(RemovePath(FilePath(), false));
  EXPECT_TRUE(RemovePath(FilePath(), true));
  EXPECT_TRUE(RemovePath(P(dir.Sub(L"missing.txt")), false));
  // Here the parent is missing too, which Windows reports with a different error than a missing
  // last name; both count as removed.
  EXPECT_TRUE(RemovePath(P(dir.Sub(L"missing\\deeper")), true));
  EXPECT_TRUE(Exists(dir.path()));
}

TEST(RemovePath, SingleFileAndReadOnlyFile) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"a.txt"), "a"));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"ro.txt"), "r"));
  SetReadOnly(dir.Sub(L"ro.txt"));
  EXPECT_TRUE(RemovePath(P(dir.Sub(L"a.txt")), false));
  EXPECT_TRUE(RemovePath(P(dir.Sub(L"ro.txt")), false));
  EXPECT_FALSE(Exists(dir.Sub(L"a.txt")));
  EXPECT_FALSE(Exists(dir.Sub(L"ro.txt")));
}

TEST(RemovePath, RecursiveRemovesReadOnlyFilesAndFolders) {
  TempDir dir;
  const std::wstring root = dir.Sub(L"report");
  ASSERT_TRUE(MakeDir(root));
  ASSERT_TRUE(MakeDir(root + L"\\sub"));
  ASSERT_TRUE(MakeDir(root + L"\\sub\\deeper"));
  ASSERT_TRUE(WriteTestFile(root + L"\\top.dmp", "dump"));
  ASSERT_TRUE(WriteTestFile(root + L"\\sub\\inner.log", "log"));
  ASSERT_TRUE(WriteTestFile(root + L"\\sub\\deeper\\leaf.txt", "leaf"));
  // Read-only goes on files at three depths and on two of the three folders, so a removal that
  // cleared it only for files, or only at the top, would leave something behind.
  SetReadOnly(root + L"\\top.dmp");
  SetReadOnly(root + L"\\sub\\inner.log");
  SetReadOnly(root + L"\\sub\\deeper\\leaf.txt");
  SetReadOnly(root + L"\\sub");
  SetReadOnly(root);
  EXPECT_TRUE(RemovePath(P(root), true));
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(dir.path()));
}

TEST(RemovePath, TrailingSeparatorOnFolder) {
  TempDir dir;
  ASSERT_TRUE(MakeDir(dir.Sub(L"f")));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"f\\x"), "x"));
  EXPECT_TRUE(RemovePath(P(dir.Sub(L"f\\")), true));
  EXPECT_FALSE(Exists(dir.Sub(L"f")));
}

TEST(RemovePath, WithoutRecursionOnlyAnEmptyFolderGoes) {
  TempDir dir;
  ASSERT_TRUE(MakeDir(dir.Sub(L"full")));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"full\\keep.txt"), "k"));
  ASSERT_TRUE(MakeDir(dir.Sub(L"empty")));
  EXPECT_FALSE(RemovePath(P(dir.Sub(L"full")), false));
  EXPECT_EQ(ReadTestFile(dir.Sub(L"full\\keep.txt")), "k");
  EXPECT_TRUE(RemovePath(P(dir.Sub(L"empty")), false));
  EXPECT_FALSE(Exists(dir.Sub(L"empty")));
}

TEST(RemovePath, WildcardRemovesMatchingFilesOnly) {
  TempDir dir;
  const std::wstring logs = dir.Sub(L"logs");
  ASSERT_TRUE(MakeDir(logs));
  ASSERT_TRUE(WriteTestFile(logs + L"\\a.log", "a"));
  ASSERT_TRUE(WriteTestFile(logs + L"\\b.log", "b"));
  ASSERT_TRUE(WriteTestFile(logs + L"\\ro.log", "r"));
  SetReadOnly(logs + L"\\ro.log");
  ASSERT_TRUE(WriteTestFile(logs + L"\\keep.txt", "k"));
  ASSERT_TRUE(MakeDir(logs + L"\\folder.log"));
  ASSERT_TRUE(WriteTestFile(logs + L"\\folder.log\\inside.log", "i"));

  // True although folder.log matches and stays: a skipped folder is no failure here, while a full
  // folder named outright is one.
  EXPECT_TRUE(RemovePath(P(logs + L"\\*.log"), false));
  EXPECT_FALSE(Exists(logs + L"\\a.log"));
  EXPECT_FALSE(Exists(logs + L"\\b.log"));
  EXPECT_FALSE(Exists(logs + L"\\ro.log"));
  EXPECT_TRUE(Exists(logs + L"\\keep.txt"));
  // Matching folders are left alone without recursion.
  EXPECT_TRUE(Exists(logs + L"\\folder.log\\inside.log"));

  // The question mark matches one character.
  ASSERT_TRUE(WriteTestFile(logs + L"\\k1.txt", "1"));
  // keep.txt has three characters between the k and the dot, so it does not match.
  EXPECT_TRUE(RemovePath(P(logs + L"\\k?.txt"), false));
  EXPECT_FALSE(Exists(logs + L"\\k1.txt"));
  EXPECT_TRUE(Exists(logs + L"\\keep.txt"));
}

TEST(RemovePath, RecursiveWildcardAppliesThePatternInsideFolders) {
  TempDir dir;
  const std::wstring logs = dir.Sub(L"logs");
  ASSERT_TRUE(MakeDir(logs));
  ASSERT_TRUE(MakeDir(logs + L"\\all.log"));
  ASSERT_TRUE(WriteTestFile(logs + L"\\all.log\\x.log", "x"));
  EXPECT_TRUE(RemovePath(P(logs + L"\\*.log"), true));
  EXPECT_FALSE(Exists(logs + L"\\all.log"));

  // A matching folder that keeps a non-matching entry cannot go.
  ASSERT_TRUE(MakeDir(logs + L"\\mixed.log"));
  ASSERT_TRUE(WriteTestFile(logs + L"\\mixed.log\\y.log", "y"));
  ASSERT_TRUE(WriteTestFile(logs + L"\\mixed.log\\keep.txt", "k"));
  // The failure undoes nothing: y.log is gone although keep.txt holds the folder back.
  EXPECT_FALSE(RemovePath(P(logs + L"\\*.log"), true));
  EXPECT_FALSE(Exists(logs + L"\\mixed.log\\y.log"));
  EXPECT_TRUE(Exists(logs + L"\\mixed.log\\keep.txt"));
}

// Whatever the program could create, it can remove: files at and past the
// classic 260 units, and a tree whose deepest paths pass it many times over.
TEST(RemovePath, AnyLengthTheProgramCanCreate) {
  TempDir dir;
  // 259 units plus the terminator fill the classic limit exactly; 260 is the first length past it.
  // Only the test adds the prefix, so RemovePath has to reach the longer ones from the plain path.
  for (size_t units : {259u, 260u, 261u}) {
    const std::wstring path = PathOfLength(dir, units);
    ASSERT_TRUE(WriteTestFile(L"\\\\?\\" + path, "x")) << units;
    EXPECT_TRUE(EntryExists(P(path))) << units;
    EXPECT_TRUE(RemovePath(P(path), false)) << units;
    EXPECT_FALSE(Exists(L"\\\\?\\" + path)) << units;
  }

  std::wstring deep = dir.Sub(L"tree");
  ASSERT_TRUE(MakeDir(deep));
  for (int level = 0; level < 8; ++level) {
    // Each level adds a separator and 100 letters, so eight levels add 808 units to the root. The
    // removal starts from the short root and meets the long paths only on its way down.
    deep += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + level));
    ASSERT_TRUE(MakeDir(L"\\\\?\\" + deep)) << level;
    ASSERT_TRUE(WriteTestFile(L"\\\\?\\" + deep + L"\\f.log", "y"));
    SetReadOnly(L"\\\\?\\" + deep + L"\\f.log");
  }
  ASSERT_GT(deep.size(), 800u);
  EXPECT_TRUE(RemovePath(P(dir.Sub(L"tree")), true));
  EXPECT_FALSE(Exists(dir.Sub(L"tree")));
}

TEST(RemovePath, BadInputFailsOrCountsAsGone) {
  TempDir dir;
  // The witness: if a bad name were taken for the folder itself, the recursive removal would
  // delete this file.
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"keep.txt"), "k"));
  // Longer than any path the system takes, so it names nothing. Its long
  // form is 32,768 units longer than the folder's own: a platform that cut
  // it to fit would name the folder itself.
  EXPECT_TRUE(RemovePath(P(dir.path() + L"\\" + std::wstring(32767, L'x')), true));
  // Names Windows refuses cannot be examined, so nothing is there to remove.
  for (const wchar_t* name : {L"a<b", L"a>b", L"a|b", L"a\"b", L"a\x01" L"b"}) {
    // The last literal is split in two because \x01b would read as the single character 0x1B.
    EXPECT_TRUE(RemovePath(P(dir.Sub(name)), true)) << name;
  }
  EXPECT_EQ(ReadTestFile(dir.Sub(L"keep.txt")), "k");
}

TEST(RemovePath, FileLockedByAnotherProcessStays) {
  TempDir dir;
  const std::wstring path = dir.Sub(L"locked.log");
  ASSERT_TRUE(WriteTestFile(path, "held"));
  {
    test::FileHolder holder(path);
    ASSERT_TRUE(holder.holding());
    EXPECT_FALSE(RemovePath(P(path), false));
    EXPECT_FALSE(RemovePath(P(dir.path()), true));
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_TRUE(RemovePath(P(dir.path() + L"\\*"), true));
  EXPECT_FALSE(Exists(path));
}

TEST(RemovePath, JunctionGoesButNotItsTarget) {
  TempDir dir;
  const std::wstring target = dir.Sub(L"target");
  ASSERT_TRUE(MakeDir(target));
  ASSERT_TRUE(WriteTestFile(target + L"\\precious.txt", "p"));
  const std::wstring report = dir.Sub(L"report");
  ASSERT_TRUE(MakeDir(report));
  if (!MakeJunction(report + L"\\link", target)) {
    GTEST_SKIP() << "no junctions on this file system (error " << ::GetLastError()
                 << "): see tests/wine-gaps.md, junctions";
  }
  // The report folder holds nothing but the link, so a removal that walked through it would reach
  // precious.txt.
  EXPECT_TRUE(RemovePath(P(report), true));
  EXPECT_FALSE(Exists(report));
  EXPECT_EQ(ReadTestFile(target + L"\\precious.txt"), "p");
}

TEST(RemovePath, TreeOfTenThousandFiles) {
  TempDir dir;
  const std::wstring root = dir.Sub(L"big");
  ASSERT_TRUE(MakeDir(root));
  // Ten folders of a thousand empty files, made side by side to save time.
  std::atomic<int> made{0};
  std::vector<std::thread> makers;
  for (int folder = 0; folder < 10; ++folder) {
    const std::wstring sub = root + L"\\d" + std::to_wstring(folder);
    ASSERT_TRUE(MakeDir(sub));
    // The folder name is copied because it ends with the loop pass while the thread may still run;
    // the counter can be shared by reference because the threads are joined before it is read and
    // goes out of scope.
    makers.emplace_back([sub, &made] {
      for (int file = 0; file < 1000; ++file) {
        UniqueFileHandle h(::CreateFileW((sub + L"\\f" + std::to_wstring(file) + L".txt").c_str(),
                                         GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        if (h) ++made;
      }
    });
  }
  for (std::thread& maker : makers) maker.join();
  ASSERT_EQ(made.load(), 10000);
  EXPECT_TRUE(RemovePath(P(root), true));
  EXPECT_FALSE(Exists(root));
}

// --- EntryExists --------------------------------------------------------

TEST(EntryExists, FilesFoldersAndMissingEntries) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"f.txt"), ""));
  ASSERT_TRUE(MakeDir(dir.Sub(L"d")));
  EXPECT_TRUE(EntryExists(P(dir.Sub(L"f.txt"))));
  EXPECT_TRUE(EntryExists(P(dir.Sub(L"d"))));
  EXPECT_FALSE(EntryExists(P(dir.Sub(L"none"))));
  EXPECT_FALSE(EntryExists(P(dir.Sub(L"a|b"))));
  EXPECT_FALSE(EntryExists(P(std::wstring(32767, L'x'))));
}

// --- WriteNewFile -------------------------------------------------------

TEST(WriteNewFile, WritesAndReplaces) {
  TempDir dir;
  const std::wstring path = dir.Sub(L"browser_info.log");
  const char text[] = "version=1.2.3\r\n";
  EXPECT_EQ(WriteNewFile(P(path), text, 15), 15);
  EXPECT_EQ(ReadTestFile(path), "version=1.2.3\r\n");
  // Shorter than what it replaces, so leftover bytes of the old text would show.
  EXPECT_EQ(WriteNewFile(P(path), "ab", 2), 2);
  EXPECT_EQ(ReadTestFile(path), "ab");
  EXPECT_EQ(WriteNewFile(P(path), "", 0), 0);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ReadTestFile(path), "");
}

TEST(WriteNewFile, FailuresGiveMinusOneAndKeepTheError) {
  TempDir dir;
  EXPECT_EQ(WriteNewFile(P(dir.Sub(L"no\\such\\folder.txt")), "x", 1), -1);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(WriteNewFile(P(dir.Sub(L"bad<name>.txt")), "x", 1), -1);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(WriteNewFile(P(dir.path()), "x", 1), -1);  // a folder
  EXPECT_EQ(WriteNewFile(P(dir.Sub(std::wstring(32767 - dir.path().size() - 1, L'x'))), "x", 1),
            -1);
}

TEST(WriteNewFile, NegativeCountOrMissingBytesTouchNothing) {
  TempDir dir;
  const std::wstring path = dir.Sub(L"keep.txt");
  ASSERT_TRUE(WriteTestFile(path, "old"));
  char byte = 'x';
  // Opening the file for replacement would already empty it, so the arguments have to be refused
  // before that. INT32_MIN is tried as well because it has no positive counterpart.
  EXPECT_EQ(WriteNewFile(P(path), &byte, -1), -1);
  EXPECT_EQ(WriteNewFile(P(path), &byte, INT32_MIN), -1);
  EXPECT_EQ(WriteNewFile(P(path), nullptr, 5), -1);
  EXPECT_EQ(ReadTestFile(path), "old");
}

TEST(WriteNewFile, FileLockedByAnotherProcess) {
  TempDir dir;
  const std::wstring path = dir.Sub(L"locked.log");
  ASSERT_TRUE(WriteTestFile(path, "held"));
  test::FileHolder holder(path);
  ASSERT_TRUE(holder.holding());
  EXPECT_EQ(WriteNewFile(P(path), "new", 3), -1);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

// --- DuplicateFile ------------------------------------------------------

TEST(DuplicateFile, CopiesOverAnExistingDestination) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"wifi.log"), "fresh"));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"wifi.log.copy"), "stale and longer"));
  EXPECT_TRUE(DuplicateFile(P(dir.Sub(L"wifi.log")), P(dir.Sub(L"wifi.log.copy"))));
  EXPECT_EQ(ReadTestFile(dir.Sub(L"wifi.log.copy")), "fresh");
}

TEST(DuplicateFile, ReadOnlySourceGivesWritableCopy) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"ro.log"), "content"));
  SetReadOnly(dir.Sub(L"ro.log"));
  // CopyFileW carries the read-only attribute over to the copy, so a writable copy takes more than
  // that call, and the source must keep its own attribute.
  EXPECT_TRUE(DuplicateFile(P(dir.Sub(L"ro.log")), P(dir.Sub(L"copy.log"))));
  EXPECT_TRUE(IsReadOnly(dir.Sub(L"ro.log")));
  EXPECT_FALSE(IsReadOnly(dir.Sub(L"copy.log")));
  EXPECT_EQ(ReadTestFile(dir.Sub(L"copy.log")), "content");
}

struct RefusedCopy {
  const char* name;
  std::wstring source;       // below the test folder
  std::wstring destination;  // below the test folder
};

class DuplicateFileRefused : public ::testing::TestWithParam<RefusedCopy> {};

TEST_P(DuplicateFileRefused, CopiesNothing) {
  TempDir dir;
  ASSERT_TRUE(MakeDir(dir.Sub(L"sub")));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"src.log"), "s"));
  const RefusedCopy& row = GetParam();
  EXPECT_FALSE(DuplicateFile(P(dir.Sub(row.source)), P(dir.Sub(row.destination))));
  // sub\..\dst.log names this very file, so a copy that got past the refusal would show here.
  EXPECT_FALSE(Exists(dir.Sub(L"dst.log")));
  EXPECT_FALSE(Exists(dir.Sub(L"sub\\dst.log")));
}

// The first four rows use forms that HasParentReferenceTest also counts as parent references; the
// others have a missing file or folder, a refused name or too great a length.
INSTANTIATE_TEST_SUITE_P(
    Table, DuplicateFileRefused,
    ::testing::Values(
        RefusedCopy{"parent_in_destination", L"src.log", L"sub\\..\\dst.log"},
        RefusedCopy{"parent_in_source", L"sub\\..\\src.log", L"dst.log"},
        RefusedCopy{"three_dots", L"src.log", L"sub\\...\\dst.log"},
        RefusedCopy{"dot_space_dots", L"src.log", L"sub\\. ..\\dst.log"},
        RefusedCopy{"missing_source", L"none.log", L"dst.log"},
        RefusedCopy{"destination_folder_missing", L"src.log", L"none\\dst.log"},
        RefusedCopy{"bad_name", L"src.log", L"d|st.log"},
        RefusedCopy{"long_destination", L"src.log", L"sub\\" + std::wstring(300, L'd')},
        RefusedCopy{"very_long_source", std::wstring(32700, L's'), L"dst.log"}),
    [](const ::testing::TestParamInfo<RefusedCopy>& info) { return std::string(info.param.name); });

TEST(DuplicateFile, LengthLimitOf260Units) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"src.log"), "s"));
  const std::wstring at_limit = PathOfLength(dir, 260);
  const std::wstring below = PathOfLength(dir, 259);
  EXPECT_FALSE(DuplicateFile(P(dir.Sub(L"src.log")), P(at_limit)));
  // Looked up with the prefix, as the plain path of 260 units could be out of reach and seem
  // missing even if a copy existed.
  EXPECT_FALSE(Exists(L"\\\\?\\" + at_limit));
  EXPECT_TRUE(DuplicateFile(P(dir.Sub(L"src.log")), P(below)));
  EXPECT_EQ(ReadTestFile(below), "s");
}

TEST(DuplicateFile, SourceLockedByAnotherProcess) {
  TempDir dir;
  const std::wstring path = dir.Sub(L"locked.log");
  ASSERT_TRUE(WriteTestFile(path, "held"));
  test::FileHolder holder(path);
  ASSERT_TRUE(holder.holding());
  EXPECT_FALSE(DuplicateFile(P(path), P(dir.Sub(L"copy.log"))));
}

// --- reading a file in order ------------------------------------------------

std::string Numbered(size_t count) {
  std::string bytes(count, '\0');
  // Multiplying by 7 alone would repeat every 256 bytes; the second term shifts each run. Byte 0
  // is 0, while byte 256 is 1792 + 1, which cuts to 1, so a block read from 256 bytes off does not
  // match.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST(OpenForReading, MeasuresThenReadsExactlyInOrder) {
  TempDir dir;
  const std::wstring path = dir.Sub(L"data");
  const std::string bytes = Numbered(100000);
  ASSERT_TRUE(WriteTestFile(path, bytes));
  UniqueFileHandle file;
  uint64_t size = 0;
  ASSERT_TRUE(OpenForReading(path, &file, &size));
  EXPECT_EQ(size, 100000u);
  std::string read(100000, '\0');
  ASSERT_TRUE(ReadExactly(file.get(), &read[0], 40000));
  ASSERT_TRUE(ReadExactly(file.get(), &read[40000], 60000));
  EXPECT_EQ(read, bytes);
  // At the end there is nothing more: a request for more is a failure.
  char one;
  EXPECT_FALSE(ReadExactly(file.get(), &one, 1));
  // ReadFile itself reports success with zero bytes at the end of a file, so ReadExactly has to
  // supply this error.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_TRUE(ReadExactly(file.get(), &one, 0));
}

TEST(OpenForReading, RefusedLeavesItsResultsUntouched) {
  TempDir dir;
  const std::wstring kept = dir.Sub(L"kept");
  ASSERT_TRUE(WriteTestFile(kept, "k"));
  for (const std::wstring& path : {dir.Sub(L"missing"), dir.path(), std::wstring()}) {
    UniqueFileHandle file;
    uint64_t size = 0;
    ASSERT_TRUE(OpenForReading(kept, &file, &size));
    // The handle object already owns an open file here; a failed open must neither close nor
    // replace it.
    const HANDLE before = file.get();
    EXPECT_FALSE(OpenForReading(path, &file, &size)) << std::string(path.begin(), path.end());
    EXPECT_EQ(file.get(), before);
    EXPECT_EQ(size, 1u);
  }
}

TEST(OpenForReading, EmptyFileHasLengthZero) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"empty"), ""));
  UniqueFileHandle file;
  uint64_t size = 7;
  ASSERT_TRUE(OpenForReading(dir.Sub(L"empty"), &file, &size));
  EXPECT_EQ(size, 0u);
  char one;
  EXPECT_FALSE(ReadExactly(file.get(), &one, 1));
}

// Another process's writer may hold the file, and change it under the
// reader: the length now shows a growth, and a cut shows as a failed read.
TEST(OpenForReading, FileChangedByAnotherWriterMeanwhile) {
  TempDir dir;
  const std::wstring path = dir.Sub(L"busy");
  ASSERT_TRUE(WriteTestFile(path, Numbered(5000)));
  // The writer is open first, so OpenForReading can succeed only if it shares write access;
  // otherwise it would meet a sharing violation.
  UniqueFileHandle writer(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
  ASSERT_TRUE(writer.valid());
  UniqueFileHandle file;
  uint64_t size = 0;
  ASSERT_TRUE(OpenForReading(path, &file, &size));
  ASSERT_EQ(size, 5000u);

  LARGE_INTEGER at;
  // SetEndOfFile puts the end at the writer's own file position, so the position is set first, for
  // the growth here and for the cut to 4000 below.
  at.QuadPart = 8000;
  ASSERT_TRUE(::SetFilePointerEx(writer.get(), at, nullptr, FILE_BEGIN));
  ASSERT_TRUE(::SetEndOfFile(writer.get()));
  uint64_t now = 0;
  ASSERT_TRUE(CurrentFileSize(file.get(), &now));
  EXPECT_EQ(now, 8000u);

  std::string read(3000, '\0');
  ASSERT_TRUE(ReadExactly(file.get(), &read[0], 3000));
  at.QuadPart = 4000;
  ASSERT_TRUE(::SetFilePointerEx(writer.get(), at, nullptr, FILE_BEGIN));
  ASSERT_TRUE(::SetEndOfFile(writer.get()));
  // The reader stands at 3000 and the file now ends at 4000: only 1000 of the 2000 bytes are left.
  EXPECT_FALSE(ReadExactly(file.get(), &read[0], 2000));
  ASSERT_TRUE(CurrentFileSize(file.get(), &now));
  EXPECT_EQ(now, 4000u);
}

}  // namespace
}  // namespace reporter

/*
 * Runs DirectoryWalker over real temporary directories and compares the paths it returns with the
 * files just created. The parameterized tests repeat each case for two release classes, since the
 * class decides which Windows search function is called. Later tests replace those two functions
 * with counting versions that pass the call on, which shows the choice itself and not only its
 * result. A walker is used by calling NextEntry until it returns an empty path; EntryInfo follows
 * the entry returned last.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/directory_walker.h"
#include "iat_hook.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::TempDir;
using test::WriteTestFile;

// Both search paths: the Windows 7 options and the plain call.
class DirectoryWalkerTest : public ::testing::TestWithParam<VersionClass> {
 protected:
  // Collects into a set because the order of entries is not part of the contract. A set would also
  // hide duplicates, so each insert must report a new element. The extra NextEntry at the end
  // checks that a finished walker stays finished and does not start over.
  std::set<std::wstring> ListAll(const std::wstring& root, const std::wstring& pattern) {
    DirectoryWalker walker(FilePath(root), pattern, GetParam());
    std::set<std::wstring> names;
    for (FilePath entry = walker.NextEntry(); !entry.empty(); entry = walker.NextEntry()) {
      EXPECT_TRUE(names.insert(entry.Text()).second) << "listed twice";
    }
    EXPECT_TRUE(walker.NextEntry().empty()) << "done is final";
    return names;
  }
};

TEST_P(DirectoryWalkerTest, ListsEntriesJoinedToTheRootWithoutDots) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"a.log"), "a"));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"b.txt"), "b"));
  ASSERT_TRUE(::CreateDirectoryW(dir.Sub(L"sub").c_str(), nullptr));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"sub\\inner.log"), "not listed"));
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"hidden.log"), "h"));
  ASSERT_TRUE(::SetFileAttributesW(dir.Sub(L"hidden.log").c_str(), FILE_ATTRIBUTE_HIDDEN));

  // The hidden file and the folder itself are expected, but not the file inside the folder: the
  // walk covers one level. The "." and ".." entries would show up as extra elements and fail the
  // comparison.
  std::set<std::wstring> expected = {dir.Sub(L"a.log"), dir.Sub(L"b.txt"), dir.Sub(L"sub"),
                                     dir.Sub(L"hidden.log")};
  EXPECT_EQ(ListAll(dir.path(), L""), expected);
  EXPECT_EQ(ListAll(dir.path(), L"*"), expected);
  // A root that already ends in a backslash must give the same paths as one without, with no
  // doubled separator, or the comparison with Sub fails. The pattern filters by name, so "b.txt"
  // and "sub" drop out.
  EXPECT_EQ(ListAll(dir.path() + L"\\", L"*.log"),
            (std::set<std::wstring>{dir.Sub(L"a.log"), dir.Sub(L"hidden.log")}));
}

TEST_P(DirectoryWalkerTest, EntryInfoDescribesTheEntryLastReturned) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"five.bin"), "12345"));
  ASSERT_TRUE(::CreateDirectoryW(dir.Sub(L"folder").c_str(), nullptr));
  DirectoryWalker walker(FilePath(dir.path()), L"", GetParam());
  // Before the first NextEntry there is no current entry, and the data must read as zeroes, not as
  // leftovers.
  WIN32_FIND_DATAW before = walker.EntryInfo();
  EXPECT_EQ(before.dwFileAttributes, 0u);
  EXPECT_EQ(before.cFileName[0], L'\0');
  int seen = 0;
  for (FilePath entry = walker.NextEntry(); !entry.empty(); entry = walker.NextEntry()) {
    WIN32_FIND_DATAW info = walker.EntryInfo();
    // The find data carries the bare name while the entry carries the full path, so the name is
    // joined to the directory before the two are compared.
    EXPECT_EQ(dir.Sub(info.cFileName), entry.Text());
    if (entry.Text() == dir.Sub(L"five.bin")) {
      EXPECT_EQ(info.nFileSizeLow, 5u);
      EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    } else {
      EXPECT_NE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    }
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  // Once the walk has ended the data is cleared again, so the last entry's attributes cannot be
  // mistaken for a current one.
  EXPECT_EQ(walker.EntryInfo().dwFileAttributes, 0u);
}

TEST_P(DirectoryWalkerTest, EmptyMissingAndUnlistableDirectories) {
  TempDir dir;
  EXPECT_TRUE(ListAll(dir.path(), L"").empty());
  EXPECT_TRUE(ListAll(dir.Sub(L"missing"), L"").empty());
  EXPECT_TRUE(ListAll(dir.path(), L"*.none").empty());
  // The name is sized so that directory, one separator and name come to 32767 characters: with a
  // directory of 40, 40 + 1 + 32726. That leaves no room for a search pattern, and the walker must
  // answer with an empty listing.
  EXPECT_TRUE(ListAll(dir.Sub(std::wstring(32767 - dir.path().size() - 1, L'x')), L"").empty());
  // Written only now because the first check in this test needs the directory to be empty.
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"plain.txt"), "p"));
  EXPECT_TRUE(ListAll(dir.Sub(L"plain.txt"), L"").empty());  // a file, not a folder
}

// With 600 entries the walk has to go on well past the first result; an entry skipped or repeated
// along the way fails either the final comparison or the insert check in ListAll.
TEST_P(DirectoryWalkerTest, ManyEntries) {
  TempDir dir;
  std::set<std::wstring> expected;
  for (int i = 0; i < 600; ++i) {
    std::wstring path = dir.Sub(L"entry-" + std::to_wstring(i) + L".dat");
    ASSERT_TRUE(WriteTestFile(path, ""));
    expected.insert(path);
  }
  EXPECT_EQ(ListAll(dir.path(), L""), expected);
}

INSTANTIATE_TEST_SUITE_P(Releases, DirectoryWalkerTest,
                         ::testing::Values(VersionClass::kWin7, VersionClass::kVista),
                         [](const ::testing::TestParamInfo<VersionClass>& info) {
                           return info.param == VersionClass::kWin7 ? "Win7Search" : "PlainSearch";
                         });

// Leaves out the release argument, so the walker picks the class by itself. The expected listing
// is the same whichever search that leads to, so the test holds on any release.
TEST(DirectoryWalker, DefaultFollowsTheRunningRelease) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"x"), "x"));
  DirectoryWalker walker(FilePath(dir.path()), L"");
  EXPECT_EQ(walker.NextEntry().Text(), dir.Sub(L"x"));
  EXPECT_TRUE(walker.NextEntry().empty());
}

int g_ex_searches = 0;
int g_plain_searches = 0;

HANDLE WINAPI CountingFindFirstFileExW(const wchar_t* name, FINDEX_INFO_LEVELS level, void* data,
                                       FINDEX_SEARCH_OPS op, void* filter, DWORD flags) {
  // Counts a call only when it has the exact form wanted: basic info, plain name match, no filter,
  // large fetch. A call with other arguments still goes through but stays uncounted, so the test
  // below would find 0 where it expects 1.
  if (level == FindExInfoBasic && op == FindExSearchNameMatch && !filter &&
      flags == FIND_FIRST_EX_LARGE_FETCH) {
    ++g_ex_searches;
  }
  return test::CallOriginal<decltype(&CountingFindFirstFileExW)>("FindFirstFileExW")(
      name, level, data, op, filter, flags);
}

HANDLE WINAPI CountingFindFirstFileW(const wchar_t* name, WIN32_FIND_DATAW* data) {
  ++g_plain_searches;
  return test::CallOriginal<decltype(&CountingFindFirstFileW)>("FindFirstFileW")(name, data);
}

// Both functions are hooked before any walker is built, so no search escapes the counters. The
// table puts the switch at kWin7: earlier classes use the plain call, kWin7 and later ones the
// extended call.
TEST(DirectoryWalker, SearchCallFollowsTheReleaseClass) {
  ASSERT_TRUE(test::HookImport("kernel32.dll", "FindFirstFileExW",
                               reinterpret_cast<void*>(&CountingFindFirstFileExW)));
  ASSERT_TRUE(test::HookImport("kernel32.dll", "FindFirstFileW",
                               reinterpret_cast<void*>(&CountingFindFirstFileW)));
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"x"), "x"));
  const struct {
    VersionClass release;
    bool basic_large_fetch;
  } rows[] = {{VersionClass::kPreXP, false}, {VersionClass::kXP, false},
              {VersionClass::kVista, false}, {VersionClass::kWin7, true},
              {VersionClass::kWin10Th2, true}, {VersionClass::kNewer, true}};
  for (const auto& row : rows) {
    // The counters are global and must start from zero for each row, or the searches of earlier
    // rows would add up.
    g_ex_searches = g_plain_searches = 0;
    DirectoryWalker walker(FilePath(dir.path()), L"", row.release);
    EXPECT_EQ(walker.NextEntry().Text(), dir.Sub(L"x"));
    EXPECT_TRUE(walker.NextEntry().empty());
    // One walker makes exactly one search, even though NextEntry ran twice, and the other function
    // is not called at all, not even as a fallback.
    EXPECT_EQ(g_ex_searches, row.basic_large_fetch ? 1 : 0) << static_cast<int>(row.release);
    EXPECT_EQ(g_plain_searches, row.basic_large_fetch ? 0 : 1) << static_cast<int>(row.release);
  }
}

struct DotRow {
  const wchar_t* name;
  bool dot;
};

// Only the last component counts, and it must be exactly one or two dots: "dir\.." is a dot entry,
// while "..." and "..x" are ordinary names that a walk must not drop. An empty path is not a dot
// entry either.
TEST(DirectoryWalker, IsDotEntry) {
  const DotRow rows[] = {{L".", true},      {L"..", true},     {L"dir\\..", true},
                         {L"dir\\.", true}, {L"...", false},   {L".x", false},
                         {L"..x", false},   {L"", false},      {L"a", false}};
  for (const DotRow& row : rows) {
    EXPECT_EQ(DirectoryWalker::IsDotEntry(FilePath(std::wstring(row.name))), row.dot) << row.name;
  }
}

}  // namespace
}  // namespace reporter

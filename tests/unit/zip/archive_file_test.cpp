/*
 * Checks that WriteWholeArchive gives either a complete archive under its final name or none at
 * all. Entries are added by a callback while the file carries a .partial name, and the final name
 * appears only after the archive has been closed. The tests break this path at different points:
 * in the callback, by an exception, at the close and at the final name. Results are read back with
 * ParseArchive, which shares no code with the writer.
 */
#include "zip/archive_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include "archive_parser.h"
#include "iat_hook.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::Exists;
using test::ParseArchive;
using test::ReadTestFile;
using test::TempDir;
using test::WriteTestFile;

// Gives the entry names in central directory order, so comparing the list checks order as well as
// content. A broken archive fails the test here but still returns the names read before the fault.
std::vector<std::string> CentralNames(const std::wstring& archive) {
  const test::ParsedArchive parsed = ParseArchive(ReadTestFile(archive));
  EXPECT_EQ(parsed.error, "");
  std::vector<std::string> names;
  for (const auto& header : parsed.central) names.push_back(header.name);
  return names;
}

class WholeArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteTestFile(dir_.Sub(L"a.log"), std::string(3000, 'a')));
    ASSERT_TRUE(WriteTestFile(dir_.Sub(L"b.log"), "b"));
  }

  std::wstring Archive() const { return dir_.Sub(L"report.zip"); }
  std::wstring Partial() const { return dir_.Sub(L"report.zip.partial"); }

  TempDir dir_;
};

// Looks at the folder from inside the callback, between two entries. Both flags start at the value
// that would fail, so a callback that never ran could not pass.
TEST_F(WholeArchiveTest, AppearsUnderItsNameOnlyOnceWhole) {
  bool final_seen = true, partial_seen = false;
  ASSERT_TRUE(WriteWholeArchive(Archive(), [&](ZipWriter& writer) {
    if (writer.AddFile(L"a.log", dir_.Sub(L"a.log")) != ZipOk) return false;
    // A run killed here leaves only the partial name behind.
    final_seen = Exists(Archive());
    partial_seen = Exists(Partial());
    return writer.AddFile(L"b.log", dir_.Sub(L"b.log")) == ZipOk;
  }));
  EXPECT_FALSE(final_seen);
  EXPECT_TRUE(partial_seen);
  EXPECT_EQ(CentralNames(Archive()), (std::vector<std::string>{"a.log", "b.log"}));
  EXPECT_FALSE(Exists(Partial()));
}

// The three ways to fail must end alike: false is returned and no file stays behind. The bad_alloc
// case also requires that the exception is caught inside and does not reach the caller.
TEST_F(WholeArchiveTest, FailureLeavesNeitherName) {
  struct Case {
    const char* name;
    // A plain function pointer, so these lambdas cannot capture anything; the missing path is
    // passed in instead.
    bool (*add)(ZipWriter&, const std::wstring& missing);
  };
  const Case cases[] = {
      {"given up", [](ZipWriter&, const std::wstring&) { return false; }},
      {"addition failed",
       [](ZipWriter& writer, const std::wstring& missing) {
         return writer.AddFile(L"x", missing) == ZipOk;
       }},
      {"out of memory",
       [](ZipWriter&, const std::wstring&) -> bool { throw std::bad_alloc(); }},
  };
  const std::wstring missing = dir_.Sub(L"missing.log");
  for (const Case& c : cases) {
    EXPECT_FALSE(WriteWholeArchive(Archive(), [&](ZipWriter& w) { return c.add(w, missing); }))
        << c.name;
    EXPECT_FALSE(Exists(Archive())) << c.name;
    EXPECT_FALSE(Exists(Partial())) << c.name;
  }
  // The folder cannot take the archive at all.
  EXPECT_FALSE(WriteWholeArchive(dir_.Sub(L"none\\report.zip"), [](ZipWriter&) { return true; }));
}

// The stale partial is far longer than the new archive. If it were not cut to nothing first, old
// bytes would follow the new end record, and the parser, which looks for that record in the last
// 22 bytes, would report an error.
TEST_F(WholeArchiveTest, ReplacesAnOldFileAndAStalePartial) {
  ASSERT_TRUE(WriteTestFile(Archive(), "an older file of that name"));
  ASSERT_TRUE(WriteTestFile(Partial(), std::string(100000, 'z')));
  ASSERT_TRUE(WriteWholeArchive(Archive(), [&](ZipWriter& writer) {
    return writer.AddFile(L"b.log", dir_.Sub(L"b.log")) == ZipOk;
  }));
  EXPECT_EQ(CentralNames(Archive()), (std::vector<std::string>{"b.log"}));
  EXPECT_FALSE(Exists(Partial()));
}

// Here the archive itself can be written and only the last step, taking the final name, fails. The
// partial must then be removed and the folder left as it was.
TEST_F(WholeArchiveTest, FinalNameTakenByAFolderKeepsTheFolder) {
  ASSERT_TRUE(::CreateDirectoryW(Archive().c_str(), nullptr));
  EXPECT_FALSE(WriteWholeArchive(Archive(), [&](ZipWriter& writer) {
    return writer.AddFile(L"b.log", dir_.Sub(L"b.log")) == ZipOk;
  }));
  EXPECT_EQ(::GetFileAttributesW(Archive().c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(Exists(Partial()));
}

TEST_F(WholeArchiveTest, PathPastTheClassicLimit) {
  const std::wstring folder = dir_.Sub(std::wstring(240, L'f'));
  ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr));
  const std::wstring archive = folder + L"\\report.zip";
  ASSERT_GT(archive.size(), 260u);
  ASSERT_TRUE(WriteWholeArchive(archive, [&](ZipWriter& writer) {
    return writer.AddFile(L"a.log", dir_.Sub(L"a.log")) == ZipOk;
  }));
  EXPECT_EQ(CentralNames(L"\\\\?\\" + archive), (std::vector<std::string>{"a.log"}));
  EXPECT_FALSE(Exists(L"\\\\?\\" + archive + L".partial"));
  ::DeleteFileW((L"\\\\?\\" + archive).c_str());
  ::RemoveDirectoryW((L"\\\\?\\" + folder).c_str());
}

// A close whose central directory cannot be written: every write fails
// once the entries are in.
bool g_fail_writes = false;
// Stands in for WriteFile and passes calls on to the real one until the flag is set. It reports
// failure as the system does, with FALSE and a last error.
BOOL WINAPI FailingWrite(HANDLE file, const void* bytes, DWORD count, DWORD* written,
                         OVERLAPPED* overlapped) {
  if (g_fail_writes) {
    ::SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return test::CallOriginal<decltype(&FailingWrite)>("WriteFile")(file, bytes, count, written,
                                                                  overlapped);
}

// The hook goes in with the flag off, so that the entry is added normally.
TEST_F(WholeArchiveTest, CloseThatFailsLeavesNoArchive) {
  g_fail_writes = false;
  ASSERT_TRUE(test::HookImport("kernel32.dll", "WriteFile", reinterpret_cast<void*>(&FailingWrite)));
  const bool written = WriteWholeArchive(Archive(), [&](ZipWriter& writer) {
    const bool added = writer.AddFile(L"a.log", dir_.Sub(L"a.log")) == ZipOk;
    // Set after the entry and before the callback returns, so what fails is the writing that the
    // close still has to do.
    g_fail_writes = true;
    return added;
  });
  // The flag is cleared and the real function put back before the checks, so later tests write
  // normally whatever the outcome here.
  g_fail_writes = false;
  test::HookImport("kernel32.dll", "WriteFile", test::OriginalImport("WriteFile"));
  EXPECT_FALSE(written);
  EXPECT_FALSE(Exists(Archive()));
  EXPECT_FALSE(Exists(Partial()));
}

}  // namespace
}  // namespace reporter

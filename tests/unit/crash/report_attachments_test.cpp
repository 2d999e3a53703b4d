/*
 * Checks how files named by the client get into a report. AttachmentEntryNames gives each source
 * path a plain name that clashes with no other entry, CopyAttachment copies one file up to a byte
 * limit, and CopyAttachments does both for a list and notes what was missing or cut. Source files
 * are only read, and a destination that exists is left as it is.
 */
#include "crash/report_attachments.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace reporter {
namespace {

using test::Exists;
using test::ReadTestFile;
using test::TempDir;
using test::WriteTestFile;

// Names the report uses itself; an attachment has to give way to them, ignoring case.
const std::vector<std::wstring> kTaken = {L"Process.dmp", L"browser_info.log", L"debug.log", L"annotations.json"};

TEST(AttachmentEntryNames, PlainUniqueAndSafe) {
  struct Row {
    const wchar_t* name;
    std::vector<std::wstring> sources;
    std::vector<std::wstring> names;
  };
  // The name is what follows the last slash, backslash or colon. Trailing dots and spaces go, and
  // "attachment" stands in when nothing is left. Characters a file name cannot hold, and those
  // past ASCII, become underscores. A device name gets an underscore in front even with an
  // extension, while "console.log" merely starts like one and stays. A clash is numbered from 2,
  // before the extension.
  const Row rows[] = {
      {L"the file's own name", {L"C:\\p\\gpu.txt", L"D:/q/state.json"}, {L"gpu.txt", L"state.json"}},
      {L"a clash, ignoring case", {L"a\\Gpu.TXT", L"b\\gpu.txt", L"c\\GPU.txt"}, {L"Gpu.TXT", L"gpu-2.txt", L"GPU-3.txt"}},
      {L"the report's own entries", {L"x\\DEBUG.LOG", L"y\\process.dmp", L"annotations.json"},
       {L"DEBUG-2.LOG", L"process-2.dmp", L"annotations-2.json"}},
      {L"no extension", {L"a\\notes", L"b\\notes"}, {L"notes", L"notes-2"}},
      {L"a stream and a drive", {L"C:\\p\\file.txt:secret", L"C:name.log"}, {L"secret", L"name.log"}},
      {L"units no file name holds, and past ASCII",
       {L"a\\b<c>d|e?f*g\"h", L"x\\\u00e9t\u00e9.log", L"x\\tab\there"}, {L"b_c_d_e_f_g_h", L"_t_.log", L"tab_here"}},
      {L"nothing left", {L"", L"C:\\dir\\", L"..", L"a\\. . "}, {L"attachment", L"attachment-2", L"attachment-3",
                                                                   L"attachment-4"}},
      {L"device names", {L"x\\NUL", L"y\\com1.txt", L"z\\lpt9", L"w\\console.log"},
       {L"_NUL", L"_com1.txt", L"_lpt9", L"console.log"}},
      {L"a leading dot is kept", {L"a\\.profile", L"b\\.profile"}, {L".profile", L".profile-2"}},
  };
  // Names match their sources by position, and every row starts from the same taken names, so
  // clashes do not carry over between rows.
  for (const Row& row : rows) {
    EXPECT_EQ(AttachmentEntryNames(row.sources, kTaken), row.names) << row.name;
  }
}

TEST(AttachmentEntryNames, ALongNameIsCutKeepingItsExtension) {
  const std::wstring longest(150, L'n');
  const std::vector<std::wstring> names =
      AttachmentEntryNames({L"d\\" + longest + L".log", L"e\\" + longest + L".log"}, kTaken);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], std::wstring(kAttachmentNameMax - 4, L'n') + L".log");
  // The number comes on top of the limit: this name is two units longer than kAttachmentNameMax,
  // since "-2" is added after the cut.
  EXPECT_EQ(names[1], std::wstring(kAttachmentNameMax - 4, L'n') + L"-2.log");
}

TEST(CopyAttachment, WholeTailMissingAndNeverOverAFile) {
  TempDir dir;
  const std::wstring source = dir.Sub(L"source.log");
  ASSERT_TRUE(WriteTestFile(source, "0123456789"));
  uint64_t size = 0;

  EXPECT_EQ(CopyAttachment(source, dir.Sub(L"whole"), 10, &size), AttachmentCopy::kWhole);
  EXPECT_EQ(ReadTestFile(dir.Sub(L"whole")), "0123456789");
  EXPECT_EQ(size, 10u);

  // With a limit of 4 the last four of the ten bytes are kept, and size still reports the whole
  // source.
  EXPECT_EQ(CopyAttachment(source, dir.Sub(L"tail"), 4, &size), AttachmentCopy::kTail);
  EXPECT_EQ(ReadTestFile(dir.Sub(L"tail")), "6789");
  EXPECT_EQ(size, 10u);

  EXPECT_EQ(CopyAttachment(dir.Sub(L"none"), dir.Sub(L"none-copy"), 4, &size), AttachmentCopy::kMissing);
  EXPECT_FALSE(Exists(dir.Sub(L"none-copy")));
  ::CreateDirectoryW(dir.Sub(L"folder").c_str(), nullptr);
  // A folder counts as missing, the same as a path where nothing is.
  EXPECT_EQ(CopyAttachment(dir.Sub(L"folder"), dir.Sub(L"folder-copy"), 4, &size), AttachmentCopy::kMissing);

  // An existing destination is never written, the source itself least of all.
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"there"), "keep"));
  EXPECT_EQ(CopyAttachment(source, dir.Sub(L"there"), 10, &size), AttachmentCopy::kNotCopied);
  EXPECT_EQ(ReadTestFile(dir.Sub(L"there")), "keep");
  // Opening the destination for overwriting would empty the source before it was read, so an
  // existing file is refused.
  EXPECT_EQ(CopyAttachment(source, source, 10, &size), AttachmentCopy::kNotCopied);
  EXPECT_EQ(ReadTestFile(source), "0123456789");

  ASSERT_TRUE(WriteTestFile(dir.Sub(L"empty"), ""));
  // Nothing to copy is still a whole copy, and the empty destination file is created.
  EXPECT_EQ(CopyAttachment(dir.Sub(L"empty"), dir.Sub(L"empty-copy"), 4, &size), AttachmentCopy::kWhole);
  EXPECT_TRUE(Exists(dir.Sub(L"empty-copy")));
}

TEST(CopyAttachment, AFileOpenForWritingElsewhereIsCopied) {
  TempDir dir;
  const std::wstring source = dir.Sub(L"open.log");
  // The writer holds write access during the copy, so the copying side has to share writing when
  // it opens the source, or Windows would refuse it.
  HANDLE writer = ::CreateFileW(source.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(writer, "still going", 11, &written, nullptr));
  uint64_t size = 0;
  EXPECT_EQ(CopyAttachment(source, dir.Sub(L"copy"), 100, &size), AttachmentCopy::kWhole);
  EXPECT_EQ(ReadTestFile(dir.Sub(L"copy")), "still going");
  ::CloseHandle(writer);
}

TEST(CopyAttachments, CopiesInOrderAndNotesWhatIsMissingOrCut) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"a.txt"), "alpha"));
  // Three bytes over the limit, so only its tail is copied.
  ASSERT_TRUE(WriteTestFile(dir.Sub(L"big.bin"), std::string(kAttachmentMaxBytes + 3, 'b')));
  ::CreateDirectoryW(dir.Sub(L"report").c_str(), nullptr);
  AnnotationMap notes;
  const std::vector<CopiedAttachment> copied = CopyAttachments(
      dir.Sub(L"report"), {dir.Sub(L"big.bin"), dir.Sub(L"gone.txt"), dir.Sub(L"a.txt")}, kTaken, &notes);
  // The missing file takes no place in the result and shows up in the notes alone, while the file
  // after it is still copied.
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0].entry_name, L"big.bin");
  EXPECT_EQ(copied[1].entry_name, L"a.txt");
  EXPECT_EQ(ReadTestFile(copied[1].path), "alpha");
  EXPECT_EQ(ReadTestFile(copied[0].path).size(), kAttachmentMaxBytes);
  // Notes are keyed by entry name and give both the copied and the full size; "a.txt" was copied
  // whole and has none.
  EXPECT_EQ(notes, (AnnotationMap{{"reporter.attachment.big.bin",
                                   "the last " + std::to_string(kAttachmentMaxBytes) + " of " +
                                       std::to_string(kAttachmentMaxBytes + 3) + " bytes"},
                                  {"reporter.attachment.gone.txt", "missing"}}));
}

}  // namespace
}  // namespace reporter

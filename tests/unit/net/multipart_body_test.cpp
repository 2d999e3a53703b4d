#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "net/multipart_upload.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::TempDir;
using test::WriteTestFile;

// --- field names -----------------------------------------------------------

struct FieldRow {
  const char* name;
  std::wstring field;
  bool ok;
};

class ValidateFieldNamesTest : public ::testing::TestWithParam<FieldRow> {};

TEST_P(ValidateFieldNamesTest, Row) {
  const FieldRow& row = GetParam();
  EXPECT_EQ(ValidateFieldNames({{L"action", L"upfile"}, {row.field, L"any \"value\"\t"}}), row.ok);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidateFieldNamesTest,
    ::testing::Values(FieldRow{"plain", L"name", true}, FieldRow{"space", L"a b", true},
                      FieldRow{"unit_32", L" ", true}, FieldRow{"unit_127", L"a\x7f", true},
                      FieldRow{"punctuation", L"!#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", true},
                      FieldRow{"empty", L"", false}, FieldRow{"quote", L"a\"b", false},
                      FieldRow{"tab", L"a\tb", false}, FieldRow{"unit_31", L"\x1f", false},
                      FieldRow{"unit_128", L"a\x80", false},
                      FieldRow{"non_ascii_letter", L"na\xefve", false},
                      FieldRow{"nul", std::wstring(L"a\0b", 3), false},
                      FieldRow{"surrogate", L"\xd83d\xde00", false}),
    [](const ::testing::TestParamInfo<FieldRow>& info) { return std::string(info.param.name); });

TEST(ValidateFieldNames, EmptyMapPasses) { EXPECT_TRUE(ValidateFieldNames({})); }

// --- boundary and header block -----------------------------------------------

TEST(MakeBoundary, HyphensAndTwoHexNumbers) {
  const std::wregex shape(L"-{27}[0-9A-F]{16}");
  std::set<std::wstring> seen;
  for (int i = 0; i < 50; ++i) {
    const std::wstring boundary = MakeBoundary();
    ASSERT_EQ(boundary.size(), 43u);
    EXPECT_TRUE(std::regex_match(boundary, shape)) << std::string(boundary.begin(), boundary.end());
    seen.insert(boundary);
  }
  // Fresh random bits each time, not a fixed sequence.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ComposeHeaderBlock, HeadersInOrderThenContentTypeWithoutLineEnd) {
  const std::wstring boundary = L"---------------------------0123456789ABCDEF";
  EXPECT_EQ(ComposeHeaderBlock({{L"X-b", L"2"}, {L"Authorization", L"Basic abc"}, {L"X-a", L""}},
                               boundary),
            L"Authorization: Basic abc\r\nX-a: \r\nX-b: 2\r\n"
            L"Content-Type: multipart/form-data; boundary=---------------------------"
            L"0123456789ABCDEF");
  EXPECT_EQ(ComposeHeaderBlock({}, boundary),
            L"Content-Type: multipart/form-data; boundary=" + boundary);
}

// --- body --------------------------------------------------------------------

const std::wstring kBoundary = L"---------------------------00000029FFFFFFFF";
const std::string kB = "---------------------------00000029FFFFFFFF";

class ComposeBodyTest : public ::testing::Test {
 protected:
  std::wstring File(const std::wstring& name, const std::string& bytes) {
    const std::wstring path = dir_.Sub(name);
    EXPECT_TRUE(WriteTestFile(path, bytes));
    return path;
  }
  static std::string Utf8(const std::wstring& text) { return Utf16ToUtf8(text); }

  TempDir dir_;
};

TEST_F(ComposeBodyTest, FieldsThenFileWithItsWholePath) {
  const std::string data("a\0\r\n", 4);
  const std::wstring path = File(L"r\xe9port \x00fc.zip", data);
  std::string body = "stale";
  ASSERT_TRUE(ComposeBody({{L"b", L"2"}, {L"action", L"upfile"}}, path, L"upfile", kBoundary,
                          &body));
  const std::string expected =
      "--" + kB + "\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nupfile\r\n" +
      "--" + kB + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n" + "--" + kB +
      "\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"" + Utf8(path) +
      "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + kB + "--\r\n";
  EXPECT_EQ(body, expected);
  // The file name is the path as given, drive and backslashes included.
  EXPECT_NE(body.find(":\\"), std::string::npos);
}

TEST_F(ComposeBodyTest, EmptyFieldsEmptyValueEmptyFile) {
  const std::wstring path = File(L"empty", "");
  std::string body;
  ASSERT_TRUE(ComposeBody({}, path, L"f", kBoundary, &body));
  EXPECT_EQ(body, "--" + kB + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" +
                      Utf8(path) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n--" +
                      kB + "--\r\n");

  ASSERT_TRUE(ComposeBody({{L"e", L""}}, path, L"f", kBoundary, &body));
  EXPECT_EQ(body.find("name=\"e\"\r\n\r\n\r\n--" + kB + "\r\n"), 2 + kB.size() + 2 + 32u);
}

TEST_F(ComposeBodyTest, ValuesGoInUnescaped) {
  const std::wstring path = File(L"x", "1");
  std::string body;
  ASSERT_TRUE(ComposeBody({{L"n", L"v\"\r\n--" + kBoundary + L"\x20ac"}}, path, L"p\"q", kBoundary,
                          &body));
  EXPECT_NE(body.find("\r\n\r\nv\"\r\n--" + kB + "\xe2\x82\xac\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"p\"q\"; filename="), std::string::npos);
}

TEST_F(ComposeBodyTest, Failures) {
  const std::wstring path = File(L"x", "1");
  std::string body;
  EXPECT_FALSE(ComposeBody({}, dir_.Sub(L"missing"), L"f", kBoundary, &body));
  EXPECT_FALSE(ComposeBody({}, dir_.path(), L"f", kBoundary, &body));  // a folder
  EXPECT_FALSE(ComposeBody({}, path, L"", kBoundary, &body));
  EXPECT_FALSE(ComposeBody({}, path, L"f", L"", &body));
  EXPECT_FALSE(ComposeBody({}, L"", L"f", kBoundary, &body));
}

TEST_F(ComposeBodyTest, FileOpenForWritingElsewhereIsRead) {
  const std::wstring path = File(L"busy", "abc");
  HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  std::string body;
  EXPECT_TRUE(ComposeBody({}, path, L"f", kBoundary, &body));
  ::CloseHandle(writer);
  EXPECT_NE(body.find("\r\n\r\nabc\r\n--"), std::string::npos);
}

TEST_F(ComposeBodyTest, LoadFileBytesAppendsWithHeadroom) {
  const std::wstring path = File(L"data", std::string(100000, 'z'));
  std::string buffer = "head";
  ASSERT_TRUE(LoadFileBytes(path, &buffer, 1000));
  EXPECT_EQ(buffer, "head" + std::string(100000, 'z'));
  EXPECT_GE(buffer.capacity(), buffer.size() + 1000);

  std::string untouched = "keep";
  EXPECT_FALSE(LoadFileBytes(dir_.Sub(L"missing"), &untouched));
  EXPECT_EQ(untouched, "keep");
  // Room for the file can never be had: refused, not a crash.
  EXPECT_FALSE(LoadFileBytes(path, &untouched, static_cast<size_t>(-1) - 10));
  EXPECT_EQ(untouched, "keep");
}

}  // namespace
}  // namespace reporter

/*
 * Checks the text around a multipart/form-data upload: field names, boundary, header block, and
 * the frame that encloses the file's bytes. ComposeMultipartFrame gives only what goes before the
 * data and what follows it, so the helper Body joins the three to compare the body as a whole. The
 * header and the frame must carry the same boundary; kBoundary and kB hold one as wide and as
 * narrow text, for the input and for the expected bytes.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "net/multipart_body.h"
#include "platform/text.h"

namespace reporter {
namespace {

// --- field names -----------------------------------------------------------

struct FieldRow {
  const char* name;
  std::wstring field;
  bool ok;
};

class ValidateFieldNamesTest : public ::testing::TestWithParam<FieldRow> {};

TEST_P(ValidateFieldNamesTest, Row) {
  const FieldRow& row = GetParam();
  // A valid field goes along in each row, so one bad name has to fail the whole map. The value
  // holds quotes and a tab, both refused in names, to show that values are not checked.
  EXPECT_EQ(ValidateFieldNames({{L"action", L"upfile"}, {row.field, L"any \"value\"\t"}}), row.ok);
}

// Names may use the units 32 to 127 except the double quote, and the rows sit on both sides of
// each edge: 31 and 32, 127 and 128. The nul row states its length of 3, since a plain literal
// would end after the a.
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
    // 27 hyphens and two numbers of eight hex digits make 43; a number printed without its leading
    // zeros would come out shorter.
    ASSERT_EQ(boundary.size(), 43u);
    EXPECT_TRUE(std::regex_match(boundary, shape)) << std::string(boundary.begin(), boundary.end());
    seen.insert(boundary);
  }
  // Fresh random bits each time, not a fixed sequence.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ComposeHeaderBlock, HeadersInOrderThenContentTypeWithoutLineEnd) {
  const std::wstring boundary = L"---------------------------0123456789ABCDEF";
  // The headers follow the order of the map's keys, not the order written here, and an empty value
  // still gets its line.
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

// The body as a sender puts it on the wire: the frame around the file's bytes.
std::string Body(const WideStringMap& fields, const std::wstring& path, const std::wstring& part,
                 const std::string& data) {
  MultipartFrame frame;
  // A fatal ASSERT needs a function that returns void, so a failure is only recorded here and the
  // caller's comparison still runs.
  EXPECT_TRUE(ComposeMultipartFrame(fields, path, part, kBoundary, &frame));
  return frame.head + data + frame.closing;
}

std::string Utf8(const std::wstring& text) { return Utf16ToUtf8(text); }

TEST(ComposeMultipartFrame, FieldsThenFileWithItsWholePath) {
  // The length is given because the data holds a NUL. Its own line end has to stay, with the one
  // that belongs to the closing boundary added after it.
  const std::string data("a\0\r\n", 4);
  // The path goes into the frame as UTF-8, so \xe9 and \x00fc, one unit each here, take two bytes
  // each there.
  const std::wstring path = L"C:\\Users\\A B\\Dumps\\r\xe9port \x00fc.zip";
  const std::string body = Body({{L"b", L"2"}, {L"action", L"upfile"}}, path, L"upfile", data);
  const std::string expected =
      "--" + kB + "\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nupfile\r\n" +
      "--" + kB + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n" + "--" + kB +
      "\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"" + Utf8(path) +
      "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + kB + "--\r\n";
  EXPECT_EQ(body, expected);
  // The file name is the path as given, drive and backslashes included.
  EXPECT_NE(body.find(":\\"), std::string::npos);
}

TEST(ComposeMultipartFrame, EmptyFieldsEmptyValueEmptyFile) {
  const std::wstring path = L"C:\\empty";
  EXPECT_EQ(Body({}, path, L"f", ""),
            "--" + kB + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + Utf8(path) +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n--" + kB + "--\r\n");

  const std::string body = Body({{L"e", L""}}, path, L"f", "");
  // The offset is where name= starts in the first part: 2 hyphens, 43 for the boundary, 2 for the
  // line end and 32 for the text up to name= give 79. Of the three line ends in a row, the last
  // closes the empty value.
  EXPECT_EQ(body.find("name=\"e\"\r\n\r\n\r\n--" + kB + "\r\n"), 2 + kB.size() + 2 + 32u);
}

TEST(ComposeMultipartFrame, ValuesGoInUnescaped) {
  // The value holds a quote, a line end and the boundary itself, and comes out the same but for
  // the UTF-8 form, where \x20ac becomes E2 82 AC. The quote in the part name stays too:
  // ComposeMultipartFrame does not apply the rule of ValidateFieldNames.
  const std::string body = Body({{L"n", L"v\"\r\n--" + kBoundary + L"\x20ac"}}, L"x", L"p\"q", "1");
  EXPECT_NE(body.find("\r\n\r\nv\"\r\n--" + kB + "\xe2\x82\xac\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"p\"q\"; filename="), std::string::npos);
}

TEST(ComposeMultipartFrame, EmptyPartNameBoundaryOrPathFails) {
  // Filled beforehand, so the last two checks can tell that a failed call writes neither text.
  MultipartFrame frame{"head", "closing"};
  EXPECT_FALSE(ComposeMultipartFrame({}, L"x", L"", kBoundary, &frame));
  EXPECT_FALSE(ComposeMultipartFrame({}, L"x", L"f", L"", &frame));
  EXPECT_FALSE(ComposeMultipartFrame({}, L"", L"f", kBoundary, &frame));
  // Texts that end at a NUL before any unit convert to nothing as well.
  EXPECT_FALSE(ComposeMultipartFrame({}, std::wstring(L"\0x", 2), L"f", kBoundary, &frame));
  EXPECT_EQ(frame.head, "head");
  EXPECT_EQ(frame.closing, "closing");
}

}  // namespace
}  // namespace reporter

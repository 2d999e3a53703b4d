/*
 * Checks the way from a list of annotations to the JSON text of a report. AnnotationEntries turns
 * the list into a map, dropping some keys and adding notes on cut values; AddAttachmentNote puts
 * further notes into such a map; AnnotationsJson prints it.
 */
#include "crash/report_annotations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reporter {
namespace {

TEST(AnnotationsJson, AnEmptyTableIsAnEmptyObject) { EXPECT_EQ(AnnotationsJson({}), "{}\n"); }

TEST(AnnotationsJson, KeysSortedByTheirBytesOnePerLine) {
  // By bytes, "Z" (0x5A) comes before "c" (0x63) and "t" (0x74), and the accented key, which
  // starts with 0xC3, comes last.
  const AnnotationMap entries = AnnotationEntries(
      {{"tabs", "3", false}, {"\xC3\xA9t\xC3\xA9", "summer", false}, {"Zed", "z", false}, {"channel", "beta", false}});
  EXPECT_EQ(AnnotationsJson(entries),
            "{\n  \"Zed\": \"z\",\n  \"channel\": \"beta\",\n  \"tabs\": \"3\",\n"
            "  \"\xC3\xA9t\xC3\xA9\": \"summer\"\n}\n");
}

TEST(AnnotationsJson, EscapesWhatJsonMustAndKeepsValidUtf8) {
  struct Row {
    const char* name;
    std::string value;
    std::string json;
  };
  // Each byte that is not part of a valid character becomes one U+FFFD (EF BF BD), so the two
  // bytes of the character cut short give two of them. Strings with a NUL need their length given,
  // or they would end there.
  const Row rows[] = {
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line ends and tab", "1\n2\r3\t", "\"1\\n2\\r3\\t\""},
      {"other controls", std::string("\x01\x1F\x7F", 3), "\"\\u0001\\u001f\\u007f\""},
      {"a NUL", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"two, three and four bytes", "\xC3\xA6\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA6\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"a stray continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"a character cut short", "ab\xE4\xB8", "\"ab\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"an overlong form", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"a surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AnnotationsJson({{"k", row.value}}), "{\n  \"k\": " + row.json + "\n}\n") << row.name;
  }
}

TEST(AnnotationEntries, NotesCutValuesAndKeepsTheFirstOfAKeyGivenTwice) {
  const AnnotationMap entries =
      AnnotationEntries({{"url", "https://a", true}, {"url", "https://b", false}, {"tabs", "2", false}});
  EXPECT_EQ(entries, (AnnotationMap{{"url", "https://a"}, {"tabs", "2"}, {"reporter.cut.url", "cut to 9 bytes"}}));
}

TEST(AnnotationEntries, LeavesOutKeysOfTheReportersOwn) {
  const AnnotationMap entries = AnnotationEntries({{"reporter.cut.x", "forged", false}, {"x", "1", false}});
  EXPECT_EQ(entries, (AnnotationMap{{"x", "1"}}));
}

TEST(AddAttachmentNote, UnderTheEntryName) {
  AnnotationMap entries;
  AddAttachmentNote(&entries, L"gpu-2.txt", "missing");
  EXPECT_EQ(entries, (AnnotationMap{{"reporter.attachment.gpu-2.txt", "missing"}}));
}

}  // namespace
}  // namespace reporter

/*
 * Each line kept is split at its tabs first, then each field has its escapes turned into bytes,
 * and only then is it converted to UTF-16, so several escapes can together form one UTF-8
 * character.
 */
#include "case_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace reporter::test {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Both digits must lie inside the field; a malformed or cut-off escape stays as literal text.
    // "\x41b" gives 4 * 16 + 1 = 65, so "Ab".
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x' &&
        HexDigit(field[i + 2]) >= 0 && HexDigit(field[i + 3]) >= 0) {
      out += static_cast<char>(HexDigit(field[i + 2]) * 16 + HexDigit(field[i + 3]));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::vector<CaseRow> ReadCaseTable(const std::string& file_name) {
  std::vector<CaseRow> rows;
  std::ifstream file(std::string(REPORTER_TEST_DATA) + "/" + file_name, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot read " << REPORTER_TEST_DATA << "/" << file_name;
    return rows;
  }
  std::string line;
  while (std::getline(file, line)) {
    // Binary mode can leave the CR of a CRLF ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    CaseRow row;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) row.fields.push_back(Utf8ToUtf16(Unescaped(field)));
    // getline yields no empty field after a final tab: "a\t" gives one, so the second is added
    // here.
    if (!line.empty() && line.back() == '\t') row.fields.emplace_back();
    // Taken from the raw line, so escapes stay undecoded in the name.
    row.name = line.substr(0, line.find('\t'));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace reporter::test

// The case tables of tests/data, which the receiver's Python tests and the
// crash client's C tests read too: one row a line, fields split by tabs,
// "\xNN" in a field standing for that character, "#" lines and empty lines
// left out.
#pragma once

#include <string>
#include <vector>

namespace reporter::test {

struct CaseRow {
  std::vector<std::wstring> fields;  // UTF-8 read as UTF-16
  // The first field, narrowed: the row's name, for its test.
  std::string name;
};

// The rows of tests/data/`file_name`; none (and a test failure) when the
// file cannot be read.
std::vector<CaseRow> ReadCaseTable(const std::string& file_name);

}  // namespace reporter::test

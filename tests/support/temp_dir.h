// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the test ends.
#pragma once

#include <string>

namespace reporter::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::wstring& path() const { return path_; }
  // path() + "\" + name
  std::wstring Sub(const std::wstring& name) const;

 private:
  std::wstring path_;
};

// Writes `bytes` to `path`, replacing it; false on failure.
bool WriteTestFile(const std::wstring& path, const std::string& bytes);
// The whole file, or an empty string when it cannot be read.
std::string ReadTestFile(const std::wstring& path);
// True when a file or folder of that name exists, asked of the system
// directly rather than through the code under test.
bool Exists(const std::wstring& path);
// Removes a tree without the code under test (read-only bits cleared first).
void RemoveTree(const std::wstring& path);

}  // namespace reporter::test

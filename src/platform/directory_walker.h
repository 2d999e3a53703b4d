// The entries of one directory, one at a time.
#pragma once

#include <windows.h>

#include <string>

#include "platform/file_path.h"
#include "platform/unique_handle.h"
#include "platform/windows_release.h"

namespace reporter {

// Lists the entries of one directory ("." and ".." skipped), without descending.
class DirectoryWalker {
 public:
  DirectoryWalker(const FilePath& root, const std::wstring& pattern);
  // Tests pick the search path: class 4 (Windows 7) or higher uses the basic
  // information level with large fetches, anything lower the plain call.
  DirectoryWalker(const FilePath& root, const std::wstring& pattern, VersionClass release);
  DirectoryWalker(const DirectoryWalker&) = delete;
  DirectoryWalker& operator=(const DirectoryWalker&) = delete;

  // root joined with the next entry's name, or the empty path when done.
  FilePath NextEntry();
  // The find data of the entry last returned; all zero when none is open.
  WIN32_FIND_DATAW EntryInfo() const;
  static bool IsDotEntry(const FilePath& name);

 private:
  enum class State { kNotStarted, kListing, kDone };
  FilePath root_;
  std::wstring pattern_;
  VersionClass release_;
  bool release_given_ = false;
  State state_ = State::kNotStarted;
  UniqueFindHandle search_;
  WIN32_FIND_DATAW find_data_{};
};

}  // namespace reporter

/*
 * Steps through one directory by way of the Windows find calls, one entry per NextEntry call. The
 * first call opens the search and later ones advance it, overwriting the same find data that
 * EntryInfo copies out, so EntryInfo must be read before the next step. A search that fails to
 * open ends like an exhausted one, with an empty path.
 */
#include "platform/directory_walker.h"

#include <cwchar>

#include "platform/system_path.h"

namespace reporter {

DirectoryWalker::DirectoryWalker(const FilePath& root, const std::wstring& pattern)
    : root_(root), pattern_(pattern), release_(VersionClass::kPreXP), release_given_(false) {}

DirectoryWalker::DirectoryWalker(const FilePath& root, const std::wstring& pattern,
                                 VersionClass release)
    : root_(root), pattern_(pattern), release_(release), release_given_(true) {}

FilePath DirectoryWalker::NextEntry() {
  for (;;) {
    if (state_ == State::kDone) return FilePath();
    if (state_ == State::kNotStarted) {
      const SystemPath search(
          root_.Join(pattern_.empty() ? std::wstring_view(L"*") : pattern_));
      VersionClass release = release_given_ ? release_ : WindowsRelease::Current().ReleaseClass();
      // Systems before Windows 7 know neither the basic information level nor the large-fetch
      // flag, so they get the plain call.
      if (release >= VersionClass::kWin7) {
        search_.reset(::FindFirstFileExW(search.c_str(), FindExInfoBasic, &find_data_,
                                         FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH));
      } else {
        search_.reset(::FindFirstFileW(search.c_str(), &find_data_));
      }
      // Set even when the open failed: the validity check below then turns it into kDone, so no
      // later call searches again.
      state_ = State::kListing;
    } else if (search_.valid() && !::FindNextFileW(search_.get(), &find_data_)) {
      search_.reset();
    }
    if (!search_.valid()) {
      state_ = State::kDone;
      return FilePath();
    }
    const size_t length = ::wcsnlen(find_data_.cFileName, MAX_PATH);
    FilePath name(find_data_.cFileName, length);
    if (IsDotEntry(name)) continue;
    return root_.Join(name.Text());
  }
}

WIN32_FIND_DATAW DirectoryWalker::EntryInfo() const {
  if (!search_.valid()) return WIN32_FIND_DATAW{};
  return find_data_;
}

bool DirectoryWalker::IsDotEntry(const FilePath& name) {
  const std::wstring& last = name.LastComponent().Text();
  return last == L"." || last == L"..";
}

}  // namespace reporter

/*
 * Add fills slots from the front, and the destructor removes just the first count_ paths, leaving
 * unused slots alone.
 */
#include "jobs/made_files.h"

#include <utility>

#include "platform/file_ops.h"

namespace reporter {

MadeFiles::~MadeFiles() {
  for (size_t i = 0; i < count_; ++i) RemovePath(paths_[i], false);
}

void MadeFiles::Add(FilePath&& path) noexcept {
  if (path.empty() || count_ == kCapacity) return;
  paths_[count_++] = std::move(path);
}

}  // namespace reporter

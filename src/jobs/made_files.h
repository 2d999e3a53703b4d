// The files a job has made (or is about to make), removed when the job ends,
// whichever way it ends, in the order they were added.
#pragma once

#include <array>
#include <cstddef>

#include "platform/file_path.h"

namespace reporter {

class MadeFiles {
 public:
  static constexpr size_t kCapacity = 3;

  MadeFiles() = default;
  ~MadeFiles();
  MadeFiles(const MadeFiles&) = delete;
  MadeFiles& operator=(const MadeFiles&) = delete;

  // Takes the path over; empty paths and paths beyond the capacity are ignored.
  void Add(FilePath&& path) noexcept;

 private:
  std::array<FilePath, kCapacity> paths_;
  size_t count_ = 0;
};

}  // namespace reporter

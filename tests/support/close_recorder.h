// Records every InternetCloseHandle of the running test program, from any
// thread, for as long as a recorder lives, so a test can check which
// handles were closed and in which order.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <vector>

namespace reporter::test {

class CloseRecorder {
 public:
  // Starts recording from an empty list.
  CloseRecorder();
  // Puts the program's own import back.
  ~CloseRecorder();
  CloseRecorder(const CloseRecorder&) = delete;
  CloseRecorder& operator=(const CloseRecorder&) = delete;

  // False when the import could not be replaced: nothing is recorded.
  bool hooked() const { return hooked_; }
  // The closed handles so far, in the order they were closed.
  std::vector<HINTERNET> Closed() const;
  void Clear();

 private:
  bool hooked_ = false;
};

}  // namespace reporter::test

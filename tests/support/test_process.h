// Starting the small helper programs that sit beside the test programs.
#pragma once

#include <windows.h>

#include <string>

#include "platform/unique_handle.h"

namespace reporter::test {

// Full path of a program in the folder of the running test program.
std::wstring SiblingProgram(const std::wstring& file_name);

// Starts `program` with `arguments` (already quoted as needed); an invalid
// handle when it cannot be started.
UniqueKernelHandle StartProgram(const std::wstring& program, const std::wstring& arguments);

// A name no other test process uses, for events and the like.
std::wstring UniqueObjectName(const wchar_t* prefix);

// A second process that holds `path` open without sharing while it lives.
class FileHolder {
 public:
  explicit FileHolder(const std::wstring& path);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // True once the other process has the file open.
  bool holding() const { return holding_; }

 private:
  UniqueKernelHandle ready_;
  UniqueKernelHandle release_;
  UniqueKernelHandle process_;
  bool holding_ = false;
};

}  // namespace reporter::test

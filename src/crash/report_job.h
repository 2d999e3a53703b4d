// The crash report job ("type" "dump-process").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace reporter {

class ReportJob {
 public:
  // The whole job, on the calling thread; every failure ends it quietly.
  void Run();
  // True when the archive was created and "Process.dmp" went into it.
  bool PackArchive();

  std::wstring report_dir;
  std::wstring archive_path;
  std::wstring dump_path;
  std::wstring info_path;
  std::wstring log_path;
};

// The "exptr" value: a decimal number as every numeric switch is read, except
// that an unsigned value from 2^31 to 2^32 - 1 keeps its 32 bits.
uint32_t ParseExceptionAddress(std::string_view text);

// One part of the report folder's name: the text with every unit that a
// file name cannot hold (separators, ":*?\"<>|", control units) made "_".
std::wstring FolderNamePart(std::wstring_view text);

}  // namespace reporter

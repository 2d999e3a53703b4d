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

}  // namespace reporter

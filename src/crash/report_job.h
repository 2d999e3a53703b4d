// The crash report job ("type" "dump-process").
#pragma once

#include <string>

namespace reporter {

class ReportJob {
 public:
  void Run();
  bool PackArchive();

  std::wstring report_dir;
  std::wstring archive_path;
  std::wstring dump_path;
  std::wstring info_path;
  std::wstring log_path;
};

}  // namespace reporter

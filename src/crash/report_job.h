// The crash report job ("type" "dump-process"): the browser names a failed
// process; the job dumps it into a new report folder under "Dumps" beside
// the executable (or, where that cannot be written, in the user's own
// place, store/dumps_folder.h), adds the browser's log and information
// text, packs the folder into an archive beside it, and sends the archive
// unless sampling keeps it. The folder goes only once the archive was sent (or no upload
// was asked for); a report that was not sent keeps folder and archive, and
// one whose upload failed is also marked for a later delivery pass
// (store/kept_reports.h). A run that sent its report runs such a pass, and
// every run ends by keeping "Dumps" within its bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace reporter {

class CommandLine;

// The job's switches, each read once, with its default when empty.
struct ReportSwitches {
  std::wstring stats_url;
  std::wstring process_type;  // "browser"
  std::wstring version;       // "nover"
  std::wstring shutdown;      // "0": always sent; anything else is sampled
  int32_t pid = 0;            // numbers read as far as their digits go, else 0
  int32_t tid = 0;
  uintptr_t exception_pointers = 0;  // an address in the failed process, as wide as ours
  std::string browser_info;         // ASCII only, else empty
  std::wstring dump_file;           // a dump the browser wrote itself
  std::wstring log_file;
  bool full_dump = false;
  std::wstring event;
  bool no_upload = false;
  // What the crash client adds: its block in the failed process (0: none),
  // the id it chose for the report (used when it is one) and the files it
  // names to attach.
  uint64_t block = 0;
  std::wstring report_id;
  std::vector<std::wstring> attachments;
};

ReportSwitches ReadReportSwitches(const CommandLine& command_line);

// Where the report lies: the report folder inside "Dumps", the archive and
// the full dump beside the folder (they stay when it is removed), and the
// three report files inside it.
struct ReportJob {
  // The whole job on the calling thread; every failure ends it quietly.
  void Run(const CommandLine& command_line) noexcept;
  // The same job from switches made by the caller (the watcher's, for a
  // process it watches): `released` runs once the dump and the log copy are
  // in place, where the command line's job sets its event.
  void Run(const ReportSwitches& switches, const std::function<void()>& released) noexcept;
  // True when the whole archive, "Process.dmp" in it, lies under its name.
  // Until it is closed whole it is "<archive>.partial" (WriteWholeArchive),
  // so a failed packing, or a run killed in it, leaves no archive that could
  // pass for a report; the folder then keeps everything.
  bool PackArchive() const;

  std::wstring dumps_dir;       // the place of "Dumps" this run uses
  std::wstring user_dumps_dir;  // the user's place, empty when unknown
  std::wstring report_name;  // the folder's name, which its whole group shares
  std::wstring report_dir;
  std::wstring archive_path;
  std::wstring dump_path;
  std::wstring full_dump_path;
  std::wstring info_path;
  std::wstring log_path;
  std::wstring report_id;  // the 32 hex digits of the GUID in the name
  // Entry name and file of what follows the three entries, in order.
  std::vector<std::pair<std::wstring, std::wstring>> extra_entries;
};

// The steps of the job, in their order.

// Creates "Dumps" beside the executable (it may exist already), or the
// user's place where that cannot be made or a file stands in its way;
// false, when neither is a folder, ends the job before anything else
// happens.
bool PrepareDumps(ReportJob& job);

// Names the report "browser_<type>_<version>_<machine id>_<guid>_<shutdown>"
// (ComposeReportName) and fills every path from it, the folder inside
// `job.dumps_dir`.
void SetReportPaths(ReportJob& job, const ReportSwitches& switches,
                    std::wstring_view machine_id, std::wstring_view guid);

// Moves the browser's own dump into the folder, or dumps the failed process;
// with "fulldump" also the full dump beside the folder. False when the
// process could not be dumped, which ends the job.
bool CaptureDump(const ReportJob& job, const ReportSwitches& switches);

// The browser writes its full dump beside its ordinary one, "-full.dmp" in
// place of the ordinary name's last four characters; a name shorter than
// four names none (empty).
std::wstring FullDumpSource(std::wstring_view dump_file);

// Copies the browser's log into the folder, calls `signal` once the dump
// and the log copy are in place, then writes the information file.
void CollectReportFiles(const ReportJob& job, const ReportSwitches& switches,
                        const std::function<void()>& signal);

// A report made at shutdown is sent only for 31 of the 101 draws of 0..100.
bool IsSampledForUpload(int32_t draw);

}  // namespace reporter

// The crash report job ("type" "dump-process"): the browser names a failed
// process; the job dumps it into a new report folder under "Dumps" beside
// the executable (or, where that cannot be written, in the user's own
// place, store/dumps_folder.h), adds the browser's log and information
// text, packs the folder into an archive beside it, and sends the archive
// unless sampling keeps it. The folder goes only once the archive was sent (or no upload
// was asked for); a report that was not sent keeps folder and archive, and
// one whose upload failed is also marked for a later delivery pass
// (delivery/kept_reports.h). A run that sent its report runs such a pass, and
// every run ends by keeping "Dumps" within its bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_handle.h"
#include "store/report_group.h"

namespace reporter {

class CommandLine;
struct StoreSettings;
struct UploadOutcome;
struct UploadSettings;

// The job's inputs, each with its default when empty. The command line
// fills them in one place (ReadReportSwitches); a caller that has them
// already fills them itself and runs the job with them.
struct ReportSwitches {
  std::wstring stats_url;
  std::wstring process_type = L"browser";
  std::wstring version = std::wstring(kNoVersion);
  std::wstring shutdown = L"0";  // "0": always sent; anything else is sampled
  int32_t pid = 0;               // numbers read as far as their digits go, else 0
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

// Finds the places of "Dumps" and creates the first beside the executable
// (it may exist already), or the user's place where that cannot be made or
// a file stands in its way; false, when neither is a folder, ends the job
// before anything else happens.
bool PrepareDumps(ReportJob& job);

// "browser_<type>_<version>_<machine id>_<guid>_<shutdown>"
// (ComposeReportName), the name the report's whole group shares.
std::wstring ReportNameOf(const ReportSwitches& switches, std::wstring_view machine_id,
                          std::wstring_view guid);

// Fills every path of `job.report_name` in `dumps_dir`, which becomes the
// run's place.
void SetReportPaths(ReportJob& job, const std::wstring& dumps_dir);

// How the report's group is held against the bounds of other runs.
enum class GroupHold {
  kHoldFile,  // "<name>.running" (store/report_hold.h)
  kFolder,    // no hold file could be made: the folder itself is held
  kNone,      // no folder could be made or held; the dump will fail
};

// Picks the place of the report named `job.report_name`, sets its paths
// once and makes its folder, held from before it exists to the end of the
// run (`hold`). The first place serves when it takes the hold file. Where
// it takes no file (a read-only folder, a name one too long for it), the
// user's place serves when it can be made and takes it; else the run stays
// in the first place, holding its folder, and leaves the user's place as it
// was.
GroupHold PlaceReport(ReportJob& job, UniqueFileHandle* hold);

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

// What became of a packed report.
enum class Sending {
  kNotSampled,  // kept, deliberately not sent
  kNotAsked,    // "no-upload"
  kSent,
  kFailed,
};

// The outcome reached without an upload, or none when the report is to be
// sent: a shutdown report ("shutdown" other than "0") is not sampled unless
// `draw` of 0..100, made only for such a report, is sampled; else
// "no-upload" keeps it from the endpoint.
std::optional<Sending> SendingWithoutUpload(const ReportSwitches& switches,
                                            const std::function<int32_t()>& draw);

// kSent or kFailed, by the endpoint's answer.
Sending SendingOf(const UploadOutcome& upload);

// What follows `sending`: a report not sampled keeps folder and archive; a
// failed upload also marks it for a later delivery pass at `now`
// (delivery/kept_reports.h), or given up when refused for good; a report
// sent or not asked for loses its folder, and one sent is followed by a
// delivery pass of the reports kept before, since the endpoint answers.
void SettleReport(const ReportJob& job, Sending sending, const UploadOutcome& upload,
                  const StoreSettings& settings, const UploadSettings& upload_settings,
                  int64_t now);

}  // namespace reporter

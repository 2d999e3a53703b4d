/*
 * Gathers what the browser adds to a report, in two steps joined by a BrowserExtras: the first
 * reads the table out of the running process, the second needs only that result and the files on
 * disk.
 */
#include "crash/report_extras.h"

#include <string>

#include "crash/report_annotations.h"
#include "crash/report_attachments.h"
#include "platform/file_ops.h"
#include "platform/file_path.h"

namespace reporter {

void ReadBrowserExtras(const ReportSwitches& switches, BrowserExtras* extras) {
  if (switches.block == 0) return;
  extras->table_read =
      ReadBrowserAnnotations(static_cast<uint32_t>(switches.pid), switches.block, &extras->annotations);
}

void CollectBrowserExtras(ReportJob& job, const ReportSwitches& switches, const BrowserExtras& extras) {
  AnnotationMap entries = AnnotationEntries(extras.annotations);
  // Names the report's own entries use: an attachment called "debug.log" becomes "debug-2.log".
  const std::vector<std::wstring> taken = {L"Process.dmp", L"browser_info.log", L"debug.log", kAnnotationsEntry};
  const std::vector<CopiedAttachment> copied =
      CopyAttachments(job.report_dir, switches.attachments, taken, &entries);
  if (switches.block != 0 || !entries.empty()) {
    const std::wstring path = job.report_dir + L'\\' + kAnnotationsEntry;
    // Made after the copying, which adds its notes to the entries.
    const std::string json = AnnotationsJson(entries);
    // When the write fails only this entry is left out; the attachments are still listed below.
    if (WriteNewFile(FilePath(path), json.data(), static_cast<int32_t>(json.size())) >= 0) {
      job.extra_entries.emplace_back(kAnnotationsEntry, path);
    }
  }
  for (const CopiedAttachment& attachment : copied) {
    job.extra_entries.emplace_back(attachment.entry_name, attachment.path);
  }
}

}  // namespace reporter

// What a browser with the crash client adds to its crash report after the
// three entries of every report: "annotations.json" (crash/report_annotations.h)
// and its attachments (crash/report_attachments.h), in that order.
#pragma once

#include <vector>

#include "crash/annotation_table.h"
#include "crash/report_job.h"

namespace reporter {

struct BrowserExtras {
  bool table_read = false;  // the block was given and read
  std::vector<Annotation> annotations;
};

// Reads the annotation table out of the failed browser, which must still
// be there: the job calls it before it releases the browser.
void ReadBrowserExtras(const ReportSwitches& switches, BrowserExtras* extras);

// Copies the attachments into the report folder and writes
// "annotations.json" there (when the browser gave a block, or there is a
// note on an attachment), and lists both in `job.extra_entries`.
void CollectBrowserExtras(ReportJob& job, const ReportSwitches& switches, const BrowserExtras& extras);

}  // namespace reporter

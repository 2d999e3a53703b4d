// The hold of a crash job on its report group: "<report name>.running" in
// "Dumps", made before anything else of the group and held open, shared
// with no other program, until the job ends. Its end (the process's end
// too, however it comes) closes the file, which then removes itself. The
// bounds of another run leave a held group alone, and count it only once it
// is let go; what a hold file left behind by a system that did not remove
// it holds nothing and goes with its group.
#pragma once

#include <string>

#include "platform/unique_handle.h"

namespace reporter {

// Makes and holds the hold of the report whose folder is `report_dir`
// (which is not made yet). False, holding nothing, when the file cannot be
// made there: that "Dumps" cannot be written.
bool HoldReportGroup(const std::wstring& report_dir, UniqueFileHandle* hold);

}  // namespace reporter

// The hold of a crash job on its report group: "<report name>.running" in
// "Dumps", made before anything else of the group and held open, shared
// with no other program, until the job ends. Its end (the process's end
// too, however it comes) closes the file, which then removes itself. The
// bounds of another run leave a held group alone, and count it only once it
// is let go; what a hold file left behind by a system that did not remove
// it holds nothing and goes with its group.
//
// Where no hold file can be made (its name one too long for the volume,
// say, while the folder's is not), the job holds its report folder itself:
// open, shared with no program that would remove it, from its making to
// the job's end. The bounds treat such a folder as held too.
#pragma once

#include <string>

#include "platform/unique_handle.h"

namespace reporter {

// Makes and holds the hold of the report whose folder is `report_dir`
// (which is not made yet). False, holding nothing, when the file cannot be
// made there.
bool HoldReportGroup(const std::wstring& report_dir, UniqueFileHandle* hold);

// Makes the report folder `report_dir` (it may exist) and holds it open
// against removal. False, holding nothing, when no folder can be held
// there.
bool HoldReportFolder(const std::wstring& report_dir, UniqueFileHandle* hold);

// True while another program holds the folder `report_dir` against removal
// (HoldReportFolder); false for one that is free or not there.
bool IsReportFolderHeld(const std::wstring& report_dir);

}  // namespace reporter

// "Dumps", the folder that holds the crash reports, and the removal of a
// report folder once its report was sent. Its first place is beside the
// executable; where that cannot be made or written (a program folder the
// user may not write, a file in its place, a volume that refuses), a run
// uses the user's own "%LOCALAPPDATA%\ZarnBrowser\Dumps", with the same
// layout. Delivery and the bounds look after both.
#pragma once

#include <string>
#include <vector>

namespace reporter {

// The first place's path (it may not exist); false when the executable's own
// path cannot be read whole within the classic 260 units, since a cut path
// would name some other folder. May throw std::bad_alloc.
bool DumpsFolderPath(std::wstring* path);

// The user's place: "ZarnBrowser\Dumps" in the folder of LOCALAPPDATA, or,
// when that variable names no absolute path, in the user's local
// application data folder. False when neither is known. May throw
// std::bad_alloc.
bool UserDumpsFolderPath(std::wstring* path);

// Creates `dumps_dir` (and, for the user's place, the "ZarnBrowser" folder
// above it) unless it is there; true when a folder (not a file) stands
// there afterwards. `made` (when given) counts the folders this call
// created, 0 to 2.
bool MakeDumpsFolder(const std::wstring& dumps_dir, int* made = nullptr);

// Undoes MakeDumpsFolder's `made` folders, each only while it is empty.
void RemoveMadeDumpsFolders(const std::wstring& dumps_dir, int made);

// The places that exist as folders now, the first place first. Nothing is
// created. May throw std::bad_alloc.
std::vector<std::wstring> ExistingDumpsFolders();

// Removes a report folder with everything in it (RemovePath). Another
// program that lists the folder at that moment (the bounds of a run beside
// this one) can hold its removal up for a moment, so a refusal is tried
// again a few times before the folder is left, unsent-looking but harmless.
bool RemoveReportFolder(const std::wstring& report_dir);

}  // namespace reporter

// What the jobs do to the file system besides creating folders and moving
// files. Results are booleans (or a byte count); the platform's error stays in
// the thread's last-error value.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/file_path.h"
#include "platform/unique_handle.h"

namespace reporter {

// Removes a file or folder (with `recursive`, its contents too); a last
// component holding "*" or "?" removes the matching entries. A path that does
// not exist counts as removed. Paths of any length the system takes, in the
// long form where they need it (SystemPath).
bool RemovePath(const FilePath& path, bool recursive);
bool RemoveMatching(const FilePath& directory, const std::wstring& pattern, bool recursive);
bool EntryExists(const FilePath& path);
// The entry exists and is a folder, or a file (anything but a folder).
bool FolderExists(const FilePath& path);
bool FileExists(const FilePath& path);
// Creates or truncates the file and writes the bytes; the count, or -1.
int32_t WriteNewFile(const FilePath& path, const void* bytes, int32_t count);
// Copies over any existing destination and clears a read-only bit on the
// copy; refuses parent references and paths of 260 units or more. A copy
// that fails part way removes the file it made (never one that was there).
bool DuplicateFile(const FilePath& source, const FilePath& destination);
// Opens a file to be read from its start, in order, and measures it: `size`
// gets its length now. Other processes may read and write the file
// meanwhile. Fails, with `file` and `size` untouched, for a file that cannot
// be opened (a missing one, a folder) or measured.
bool OpenForReading(const std::wstring& path, UniqueFileHandle* file, uint64_t* size);
// Reads exactly `count` bytes from the file's position into `out`. An end of
// file before them is a failure like a read error, so a file cut short while
// it is read never passes for a whole one.
bool ReadExactly(HANDLE file, void* out, DWORD count);
// The open file's length now.
bool CurrentFileSize(HANDLE file, uint64_t* size);

}  // namespace reporter

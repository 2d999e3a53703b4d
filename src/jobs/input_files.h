// Guards that keep a log job's own files off the files it was given: a copy
// or an archive must never replace, and the clean-up never remove, a file
// named on the command line.
#pragma once

#include "platform/file_path.h"

namespace reporter {

// True when both paths name one existing file or folder (same volume and
// file index, so different spellings, case and short names all count).
// Empty or missing paths are never the same.
bool IsSameExistingFile(const FilePath& a, const FilePath& b);

}  // namespace reporter

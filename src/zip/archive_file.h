// An archive that appears under its name only once it is whole. It is
// written as "<name>.partial" in the same folder and renamed into place after
// a successful close, so a run killed while packing never leaves a torn
// archive that looks like a finished report; a failure removes the partial
// file. Every job packs its archive through here.
#pragma once

#include <functional>
#include <string>

#include "zip/zip_writer.h"

namespace reporter {

constexpr wchar_t kPartialArchiveSuffix[] = L".partial";

// Creates the archive under its partial name, lets `add` fill it (false
// gives the archive up), closes it and renames it to `archive_path`,
// replacing a file of that name. True only when the whole archive lies
// under its final name; otherwise neither name is left behind by this call.
bool WriteWholeArchive(const std::wstring& archive_path,
                       const std::function<bool(ZipWriter&)>& add) noexcept;

}  // namespace reporter

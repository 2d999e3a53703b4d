// The browser's attachments in a crash report: files named at install,
// copied into the report folder at the failure and packed after the
// report's own entries, each under a name of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crash/report_annotations.h"

namespace reporter {

// An attachment's bytes in a report: a longer file gives its last ones, as
// a log's tail is what tells most.
inline constexpr uint64_t kAttachmentMaxBytes = 4u * 1024u * 1024u;
// Units of an entry name, its extension included.
inline constexpr size_t kAttachmentNameMax = 100;

// The entry name of each source, in order: its file name with every unit a
// file name cannot hold replaced by "_", without trailing dots and spaces,
// a device name ("NUL", "com1.txt") led by "_", kept to kAttachmentNameMax
// units, "attachment" for nothing left; one that matches an earlier name
// or one of `taken` (ignoring case) gets "-2", "-3"... before its
// extension.
std::vector<std::wstring> AttachmentEntryNames(const std::vector<std::wstring>& sources,
                                               const std::vector<std::wstring>& taken);

enum class AttachmentCopy {
  kWhole,      // every byte the file had when it was opened
  kTail,       // its last `max_bytes`
  kMissing,    // no such file (or a folder)
  kNotCopied,  // it could not be read, or the copy could not be written
};

// Copies what the file holds now, or its last `max_bytes`, into a new file
// `destination` (one that exists is never written). The source may be open
// for writing elsewhere and may grow meanwhile: what it holds past the
// length measured at the start is left out. A failed copy leaves no file.
AttachmentCopy CopyAttachment(const std::wstring& source, const std::wstring& destination, uint64_t max_bytes,
                              uint64_t* source_size);

struct CopiedAttachment {
  std::wstring entry_name;
  std::wstring path;  // in the report folder
};

// Copies every source into `report_dir` under its entry name, notes in
// `notes` the ones missing, cut or not copied, and gives the ones copied,
// in order.
std::vector<CopiedAttachment> CopyAttachments(const std::wstring& report_dir,
                                              const std::vector<std::wstring>& sources,
                                              const std::vector<std::wstring>& taken, AnnotationMap* notes);

}  // namespace reporter

// "annotations.json", the report's entry for what the browser knew at the
// failure: one JSON object of strings, keys sorted by their UTF-8 bytes,
// UTF-8 throughout. It holds the browser's annotations as they were read
// from its annotation table, and the reporter's notes on the report under
// keys beginning "reporter." (which the browser cannot set): a value that
// was cut ("reporter.cut.KEY") and an attachment that is missing or cut
// ("reporter.attachment.NAME").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crash/annotation_table.h"

namespace reporter {

// The entry's name in the archive and the file's in the report folder.
inline constexpr wchar_t kAnnotationsEntry[] = L"annotations.json";

// Key to value, in the entry's order.
using AnnotationMap = std::map<std::string, std::string>;

// The browser's annotations with the notes on cut values; a key given twice
// keeps its first value, and a key of the reporter's own from the browser
// is left out.
AnnotationMap AnnotationEntries(const std::vector<Annotation>& annotations);

// The reporter's note on an attachment, under its entry name.
void AddAttachmentNote(AnnotationMap* entries, std::wstring_view entry_name, std::string note);

// The JSON text: an object, one key per line, every string escaped (quote,
// backslash, control characters) and bytes that are not UTF-8 replaced by
// U+FFFD, so the text is valid JSON and valid UTF-8 whatever it was given.
std::string AnnotationsJson(const AnnotationMap& entries);

// Reads the table of process `pid` from its block at `block_address`;
// empty when it cannot be read (see ReadAnnotationTable). False when the
// block could not be read at all.
bool ReadBrowserAnnotations(uint32_t pid, uint64_t block_address, std::vector<Annotation>* out);

}  // namespace reporter

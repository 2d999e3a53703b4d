/*
 * Turns the annotations of a browser process into a map of entries and then into JSON text.
 * ReadBrowserAnnotations fetches them, AnnotationEntries filters them and adds notes on cut
 * values, AddAttachmentNote adds notes on attachments, and AnnotationsJson writes the map out.
 * Bytes that are not well-formed UTF-8 stay in the map and are replaced only when the JSON is
 * written.
 */
#include "crash/report_annotations.h"

#include <windows.h>

#include <utility>

#include "platform/text.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

// Browser keys with this prefix are dropped, so they cannot pass for the notes added here.
constexpr std::string_view kReporterKeys = "reporter.";

// The length of the well-formed UTF-8 character at the start of `text`, or
// 0 when it is not one (a stray continuation byte, an overlong form, a
// surrogate, a code past U+10FFFF, a character cut short).
size_t Utf8CharacterLength(std::string_view text) {
  // The text must not be empty; AppendJsonString's loop condition sees to that.
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  size_t need;
  uint32_t code, min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, code = lead & 0x1Fu, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, code = lead & 0x0Fu, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, code = lead & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // need counts the bytes after the lead, so the text must hold at least need + 1.
  if (text.size() <= need) return 0;
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, and the length
    // returned is 3.
    code = (code << 6) | (next & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below min, and ED A0 80 to the surrogate 0xD800; both are refused.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return need + 1;
}

void AppendJsonString(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    const size_t length = Utf8CharacterLength(text);
    if (length == 0) {
      out->append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a good character right after a broken one is kept.
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  out->push_back('"');
}

}  // namespace

AnnotationMap AnnotationEntries(const std::vector<Annotation>& annotations) {
  AnnotationMap entries;
  for (const Annotation& annotation : annotations) {
    if (annotation.key.compare(0, kReporterKeys.size(), kReporterKeys) == 0) continue;
    // The first of two equal keys wins, and the later one adds no cut note either.
    if (!entries.emplace(annotation.key, annotation.value).second) continue;
    if (annotation.cut) {
      entries.emplace(std::string(kReporterKeys) + "cut." + annotation.key,
                      "cut to " + std::to_string(annotation.value.size()) + " bytes");
    }
  }
  return entries;
}

void AddAttachmentNote(AnnotationMap* entries, std::wstring_view entry_name, std::string note) {
  // A second note for the same entry name replaces the first.
  entries->insert_or_assign(std::string(kReporterKeys) + "attachment." + Utf16ToUtf8Replacing(entry_name),
                            std::move(note));
}

std::string AnnotationsJson(const AnnotationMap& entries) {
  std::string out = "{";
  // The separator goes before each entry and gains its comma after the first, so none trails the
  // last.
  const char* separator = "\n  ";
  for (const auto& [key, value] : entries) {
    out.append(separator);
    AppendJsonString(&out, key);
    out.append(": ");
    AppendJsonString(&out, value);
    separator = ",\n  ";
  }
  out.append(entries.empty() ? "}\n" : "\n}\n");
  return out;
}

bool ReadBrowserAnnotations(uint32_t pid, uint64_t block_address, std::vector<Annotation>* out) {
  out->clear();
  // Zero for either means there is no block to read, so no process is opened.
  if (pid == 0 || block_address == 0) return false;
  UniqueKernelHandle process(::OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, pid));
  if (!process) return false;
  return ReadAnnotationTable(process.get(), pid, block_address, out);
}

}  // namespace reporter

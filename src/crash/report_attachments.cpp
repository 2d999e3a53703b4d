/*
 * Brings the files attached to a report into its folder and settles the name each one bears in the
 * archive. CopyAttachments fixes the names first, then copies source by source: a whole copy joins
 * the returned list, a failed one leaves only a note in the map, and a cut one does both. A name
 * is the last part of the path, made plain ASCII, then numbered until it matches no other. The
 * report folder must exist beforehand, as nothing here makes it.
 */
#include "crash/report_attachments.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/file_ops.h"
#include "platform/file_path.h"
#include "platform/system_path.h"
#include "platform/text.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

constexpr DWORD kCopyChunk = 64 * 1024;

// The stem ends at the first dot, so "nul.tar.gz" counts as a device name too.
bool IsDeviceName(std::wstring_view name) {
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  const std::wstring_view stem = name.substr(0, name.find(L'.'));
  for (const wchar_t* device : kDevices) {
    if (EqualIgnoringAsciiCase(stem, device)) return true;
  }
  if (stem.size() == 4 && stem[3] >= L'0' && stem[3] <= L'9' &&
      (EqualIgnoringAsciiCase(stem.substr(0, 3), L"COM") || EqualIgnoringAsciiCase(stem.substr(0, 3), L"LPT"))) {
    return true;
  }
  return false;
}

// A path that ends in a separator gives an empty name, which PlainEntryName turns into
// "attachment". Stopping at a colon keeps the drive out of "C:log.txt".
std::wstring BaseName(const std::wstring& source) {
  size_t start = source.size();
  while (start > 0 && !IsPathSeparator(source[start - 1]) && source[start - 1] != L':') --start;
  return source.substr(start);
}

std::wstring PlainEntryName(const std::wstring& source) {
  std::wstring name = ToPlainFileName(BaseName(source));
  // Entry names go into the archive in the system's code page: ASCII
  // converts in every one.
  for (wchar_t& unit : name) {
    if (unit > 0x7E) unit = L'_';
  }
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
  if (name.empty()) name = L"attachment";
  // Checked after the trimming, so that "NUL. " is already "NUL" and is caught, and before the
  // length check, so that the added unit counts towards the limit.
  if (IsDeviceName(name)) name.insert(0, 1, L'_');
  if (name.size() > kAttachmentNameMax) {
    // The extension stays when it is short enough to.
    const size_t dot = name.rfind(L'.');
    // Counted with its dot. For 120 units ending in ".txt" it is 4: erasing 20 units from 96 on
    // leaves 96 + 4 = 100.
    const size_t extension = dot != std::wstring::npos && name.size() - dot <= 16 ? name.size() - dot : 0;
    name.erase(kAttachmentNameMax - extension, name.size() - kAttachmentNameMax);
  }
  return name;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

bool IsTaken(std::wstring_view name, const std::vector<std::wstring>& taken, const std::vector<std::wstring>& names) {
  auto same = [name](const std::wstring& other) { return SameName(name, other); };
  return std::any_of(taken.begin(), taken.end(), same) || std::any_of(names.begin(), names.end(), same);
}

// WriteFile can succeed with fewer bytes than asked, so the count is checked as well.
bool WriteAll(HANDLE file, const char* bytes, DWORD count) {
  DWORD written = 0;
  return ::WriteFile(file, bytes, count, &written, nullptr) && written == count;
}

}  // namespace

std::vector<std::wstring> AttachmentEntryNames(const std::vector<std::wstring>& sources,
                                               const std::vector<std::wstring>& taken) {
  std::vector<std::wstring> names;
  names.reserve(sources.size());
  for (const std::wstring& source : sources) {
    const std::wstring plain = PlainEntryName(source);
    std::wstring name = plain;
    const size_t dot = plain.rfind(L'.');
    // A leading dot starts no extension: a second ".log" becomes ".log-2", while a second "a.log"
    // becomes "a-2.log".
    const size_t split = dot == std::wstring::npos || dot == 0 ? plain.size() : dot;
    for (int n = 2; IsTaken(name, taken, names); ++n) {
      // Built from the plain name each time, so a third "a.log" is "a-3.log" and not "a-2-3.log".
      name = plain.substr(0, split) + L'-' + std::to_wstring(n) + plain.substr(split);
    }
    names.push_back(std::move(name));
  }
  return names;
}

AttachmentCopy CopyAttachment(const std::wstring& source, const std::wstring& destination, uint64_t max_bytes,
                              uint64_t* source_size) {
  *source_size = 0;
  if (source.empty() || !FileExists(FilePath(source))) return AttachmentCopy::kMissing;
  UniqueFileHandle in;
  uint64_t size = 0;
  if (!OpenForReading(source, &in, &size)) {
    return EntryExists(FilePath(source)) ? AttachmentCopy::kNotCopied : AttachmentCopy::kMissing;
  }
  *source_size = size;
  const uint64_t count = std::min(size, max_bytes);
  LARGE_INTEGER start;
  // With a limit of 4 MiB, a file of 10 MiB is read from 6 MiB on, and one within the limit from
  // 0.
  start.QuadPart = static_cast<LONGLONG>(size - count);
  if (!::SetFilePointerEx(in.get(), start, nullptr, FILE_BEGIN)) return AttachmentCopy::kNotCopied;
  const SystemPath target{std::wstring_view(destination)};
  // CREATE_NEW fails when the name exists, and the return below comes before any delete, so a file
  // already there is neither overwritten nor removed.
  UniqueFileHandle out(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return AttachmentCopy::kNotCopied;
  // The extra byte keeps the buffer from being empty for an empty source, which skips the loop and
  // ends as an empty copy, kWhole.
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(count, kCopyChunk)) + 1);
  uint64_t left = count;
  bool ok = true;
  while (ok && left > 0) {
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(left, kCopyChunk));
    ok = ReadExactly(in.get(), buffer.data(), want) && WriteAll(out.get(), buffer.data(), want);
    left -= want;
  }
  // Closed before the delete: the handle was opened without sharing, so deleting the file would
  // fail while it is open.
  out.reset();
  if (!ok) {
    // A copy cut short would pass for the file's tail.
    ::DeleteFileW(target.c_str());
    return AttachmentCopy::kNotCopied;
  }
  return count < size ? AttachmentCopy::kTail : AttachmentCopy::kWhole;
}

std::vector<CopiedAttachment> CopyAttachments(const std::wstring& report_dir,
                                              const std::vector<std::wstring>& sources,
                                              const std::vector<std::wstring>& taken, AnnotationMap* notes) {
  std::vector<CopiedAttachment> copied;
  // Names are settled before the first copy, so a missing source still uses up its name, and its
  // note cannot fall on another attachment's key.
  const std::vector<std::wstring> names = AttachmentEntryNames(sources, taken);
  for (size_t i = 0; i < sources.size(); ++i) {
    CopiedAttachment attachment{names[i], report_dir + L'\\' + names[i]};
    uint64_t size = 0;
    switch (CopyAttachment(sources[i], attachment.path, kAttachmentMaxBytes, &size)) {
      case AttachmentCopy::kWhole:
        copied.push_back(std::move(attachment));
        break;
      case AttachmentCopy::kTail:
        AddAttachmentNote(notes, names[i],
                          "the last " + std::to_string(kAttachmentMaxBytes) + " of " + std::to_string(size) +
                              " bytes");
        copied.push_back(std::move(attachment));
        break;
      case AttachmentCopy::kMissing:
        AddAttachmentNote(notes, names[i], "missing");
        break;
      case AttachmentCopy::kNotCopied:
        AddAttachmentNote(notes, names[i], "not copied");
        break;
    }
  }
  return copied;
}

}  // namespace reporter

#include "store/report_group.h"

#include "platform/file_path.h"
#include "zip/archive_file.h"

namespace reporter {
namespace {

constexpr std::wstring_view kReportPrefix = L"browser_";
constexpr size_t kGuidDigits = 32;

struct PartSuffix {
  GroupPart part;
  std::wstring_view suffix;
};

// Longest first, so ".zip.partial" is never read as a name ending in ".zip".
constexpr PartSuffix kFileParts[] = {
    {GroupPart::kPartialArchive, L".zip.partial"},
    {GroupPart::kAbandonedMarker, L".abandoned"},
    {GroupPart::kPendingMarker, L".pending"},
    {GroupPart::kRunningHold, L".running"},
    {GroupPart::kFullDump, L"-full.dmp"},
    {GroupPart::kArchive, L".zip"},
};
static_assert(kFileParts[0].suffix.substr(4) == kPartialArchiveSuffix,
              "the archive's temporary name is the one the archive writer gives it");

bool IsLowerHexDigit(wchar_t unit) {
  return (unit >= L'0' && unit <= L'9') || (unit >= L'a' && unit <= L'f');
}

bool IsGuidAt(std::wstring_view text, size_t start) {
  if (text.size() - start < kGuidDigits) return false;
  for (size_t i = start; i < start + kGuidDigits; ++i) {
    if (!IsLowerHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

bool IsReportName(std::wstring_view name) {
  if (name.substr(0, kReportPrefix.size()) != kReportPrefix) return false;
  if (!IsPlainFileName(name)) return false;
  // "<type>_<version>_<machine id>_<guid>_<shutdown>" after the prefix:
  // type, version and shutdown are never empty, the machine identifier may
  // be. Any split that fits makes it a report name.
  const std::wstring_view rest = name.substr(kReportPrefix.size());
  for (size_t at = rest.find(L'_'); at != std::wstring_view::npos; at = rest.find(L'_', at + 1)) {
    const size_t guid = at + 1;
    const size_t after = guid + kGuidDigits;
    if (!IsGuidAt(rest, guid) || after >= rest.size() || rest[after] != L'_') continue;
    if (after + 1 == rest.size()) continue;  // no shutdown part
    // The head splits into a non-empty type, a non-empty version and the
    // identifier when some "_" past its first unit has another "_" at least
    // two units further on.
    const std::wstring_view head = rest.substr(0, at);
    const size_t type_end = head.find(L'_', 1);
    if (type_end == std::wstring_view::npos) continue;
    if (head.find(L'_', type_end + 2) == std::wstring_view::npos) continue;
    return true;
  }
  return false;
}

bool ParseGroupEntry(std::wstring_view entry_name, bool is_folder, GroupEntry* entry) {
  if (is_folder) {
    if (!IsReportName(entry_name)) return false;
    entry->report_name.assign(entry_name);
    entry->part = GroupPart::kFolder;
    return true;
  }
  for (const PartSuffix& file_part : kFileParts) {
    const std::wstring_view suffix = file_part.suffix;
    if (entry_name.size() <= suffix.size()) continue;
    if (entry_name.substr(entry_name.size() - suffix.size()) != suffix) continue;
    const std::wstring_view name = entry_name.substr(0, entry_name.size() - suffix.size());
    if (!IsReportName(name)) continue;
    entry->report_name.assign(name);
    entry->part = file_part.part;
    return true;
  }
  return false;
}

std::wstring GroupPartName(std::wstring_view report_name, GroupPart part) {
  std::wstring name(report_name);
  for (const PartSuffix& file_part : kFileParts) {
    if (file_part.part == part) name += file_part.suffix;
  }
  return name;
}

}  // namespace reporter

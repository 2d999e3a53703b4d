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

// Where the parts of a report name lie in the text after the prefix.
struct NameSplit {
  size_t type_end;     // the "_" after the type
  size_t version_end;  // the "_" after the version
  size_t guid;         // the GUID's first unit
};

// "<type>_<version>_<machine id>_<guid>_<tail>" after the prefix: type,
// version and tail are never empty, the machine identifier may be.
bool SplitReportName(std::wstring_view name, NameSplit* split) {
  if (name.substr(0, kReportPrefix.size()) != kReportPrefix) return false;
  if (!IsPlainFileName(name)) return false;
  const std::wstring_view rest = name.substr(kReportPrefix.size());
  // The last GUID that leaves a tail: a machine identifier may look like a
  // GUID itself, a tail (a shutdown value or a kind number) hardly.
  for (size_t at = rest.rfind(L'_'); at != std::wstring_view::npos && at > 0;
       at = rest.rfind(L'_', at - 1)) {
    const size_t guid = at + 1;
    const size_t after = guid + kGuidDigits;
    if (!IsGuidAt(rest, guid) || after >= rest.size() || rest[after] != L'_') continue;
    if (after + 1 == rest.size()) continue;  // no tail
    // The head splits into a non-empty type, a non-empty version and the
    // identifier when some "_" past its first unit has another "_" at least
    // two units further on. A shorter head (an earlier GUID) never splits
    // where a longer one does not, so the last GUID decides.
    const std::wstring_view head = rest.substr(0, at);
    const size_t type_end = head.find(L'_', 1);
    if (type_end == std::wstring_view::npos) return false;
    const size_t version_end = head.find(L'_', type_end + 2);
    if (version_end == std::wstring_view::npos) return false;
    *split = {type_end, version_end, guid};
    return true;
  }
  return false;
}

}  // namespace

std::wstring ComposeReportName(const ReportNameParts& parts) {
  std::wstring name(kReportPrefix);
  name += ToPlainFileName(parts.type);
  name += L'_';
  name += ToPlainFileName(parts.version.empty() ? kNoVersion : std::wstring_view(parts.version));
  name += L'_';
  name += ToPlainFileName(parts.machine_id);
  name += L'_';
  name += ToPlainFileName(parts.guid);
  name += L'_';
  name += ToPlainFileName(parts.tail);
  // The system drops a name's trailing dots and spaces, from a folder's
  // name but not from the archive's beside it ("<name>.zip"), nor from the
  // folder's name inside a longer path, which would then miss the folder.
  for (size_t end = name.size(); end > kReportPrefix.size(); --end) {
    wchar_t& unit = name[end - 1];
    if (unit != L'.' && unit != L' ') break;
    unit = L'_';
  }
  return name;
}

bool ParseReportName(std::wstring_view name, ReportNameParts* parts) {
  NameSplit split;
  if (!SplitReportName(name, &split)) return false;
  const std::wstring_view rest = name.substr(kReportPrefix.size());
  parts->type.assign(rest.substr(0, split.type_end));
  parts->version.assign(
      rest.substr(split.type_end + 1, split.version_end - split.type_end - 1));
  parts->machine_id.assign(
      rest.substr(split.version_end + 1, split.guid - 1 - split.version_end - 1));
  parts->guid.assign(rest.substr(split.guid, kGuidDigits));
  parts->tail.assign(rest.substr(split.guid + kGuidDigits + 1));
  return true;
}

bool IsReportName(std::wstring_view name) {
  NameSplit split;
  return SplitReportName(name, &split);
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

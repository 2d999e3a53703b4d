// The ids of the latest crash reports, kept where the browser reads them on
// its next start: the REG_MULTI_SZ value "LastReportIds" of
// HKEY_CURRENT_USER\SOFTWARE\ZarnBrowser, newest first, at most
// kKeptReportIds of them. A report's id is the 32 hex digits of the GUID in
// its name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace reporter {

inline constexpr size_t kKeptReportIds = 8;
inline constexpr wchar_t kReportIdsValue[] = L"LastReportIds";

// 32 lower-case hex digits, as a report's name carries them.
bool IsReportId(std::wstring_view text);

// `kept` with `id` put first: any earlier copy of it goes, and so does
// whatever is past kKeptReportIds or is not an id.
std::vector<std::wstring> WithNewestId(const std::vector<std::wstring>& kept, const std::wstring& id);

// Puts `id` first in the value; reporters that finish at once take turns.
void RememberReportId(const std::wstring& id);

}  // namespace reporter

// The bounds of "Dumps": at most so many report groups and so many bytes of
// them. Whole groups go, oldest first by their archive's last write; groups
// of reports still to be sent go only after every other kind, and the
// group of the running report never. A group that another crash job still
// holds (store/report_hold.h: its hold file or its folder) is neither counted nor touched until that job
// has ended. Files of no group are neither counted nor touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/dumps_listing.h"

namespace reporter {

struct DumpsBounds {
  uint32_t most_groups = 0;  // 0: no limit
  uint64_t most_bytes = 0;   // 0: no limit
};

constexpr uint64_t kBytesPerMegabyte = 1024 * 1024;

// The groups that may go, in the order they go: every group but
// `kept_report`, those without a pending marker first, each kind oldest
// first (ties by name). May throw std::bad_alloc.
std::vector<const ReportGroup*> RemovalOrder(const std::vector<ReportGroup>& groups,
                                             const std::wstring& kept_report);

// Removes groups in that order while "Dumps" holds more than the bounds
// allow. A pending group goes only while its marker is claimed, a held one
// never, and a group whose archive cannot be removed (another program has
// it open) is left whole and passed over. The number of groups removed.
// Never throws.
uint32_t BoundDumps(const std::wstring& dumps_dir, const DumpsBounds& bounds,
                    const std::wstring& kept_report) noexcept;

}  // namespace reporter

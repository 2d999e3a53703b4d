#include "watcher/exit_delivery.h"

#include "store/kept_reports.h"
#include "store/store_settings.h"

namespace reporter {

void RunExitDelivery() noexcept { DeliverAndBoundExistingDumps(ReadStoreSettings()); }

}  // namespace reporter

/*
 * Reads store and upload settings afresh on each call and passes both to one delivery-and-bounds
 * run.
 */
#include "watcher/exit_delivery.h"

#include "delivery/kept_reports.h"
#include "net/report_settings.h"
#include "store/store_settings.h"

namespace reporter {

void RunExitDelivery() noexcept { DeliverAndBoundExistingDumps(ReadStoreSettings(), ReadUploadSettings()); }

}  // namespace reporter

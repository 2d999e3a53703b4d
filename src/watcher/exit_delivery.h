// What the watcher does once the last process it watched has gone: the
// delivery pass of kept reports and the bounds of "Dumps", as the
// exit-time statistics job runs them, so kept reports go when the browser
// ends whether or not its integrator starts anything at exit.
#pragma once

namespace reporter {

void RunExitDelivery() noexcept;

}  // namespace reporter

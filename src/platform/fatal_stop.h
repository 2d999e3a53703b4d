// The one fatal stop, for broken invariants that no input can cause.
#pragma once

namespace reporter {

// Raises a breakpoint exception at once and writes nothing; the process's
// top-level exception filter then ends the process with 0x80000003.
[[noreturn]] void FatalStop();

}  // namespace reporter

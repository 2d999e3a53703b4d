// The watcher mode ("type" "watcher"): started by the crash client while its
// process is healthy, it watches that process (--pid, --block: its crash
// block's address, in decimal) with the report switches of "dump-process"
// (--version, --process-type, --log-file, --browser-info, --stats-url,
// --fulldump, --shutdown, --no-upload), and serves registrations of further
// processes on the pipe --pipe names. Each failure or live report a watched
// process signals becomes one report, written as "dump-process" writes it.
// When no watched process is left, it runs the exit delivery pass and ends.
#pragma once

namespace reporter {

class CommandLine;

void RunWatcher(const CommandLine& command_line) noexcept;

}  // namespace reporter

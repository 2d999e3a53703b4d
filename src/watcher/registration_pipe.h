// The watcher's registration pipe: a child process's client, finding the
// pipe's name in its environment, sends a ZarnCrashRegistration and is
// watched from then on. The registration is trusted only as far as it is
// checked: the id it names must be the pipe's own client's, of the same
// user and width, with a crash block of its own.
#pragma once

#include <windows.h>

#include <string>

#include "platform/unique_handle.h"
#include "watcher/watched_set.h"

namespace reporter {

// The pipe's one instance, made first: a name another process made already
// is never served (empty then, as for an empty name).
UniqueFileHandle OpenRegistrationPipe(const std::wstring& name) noexcept;

// Serves registrations on `pipe`, one client after another, until `stop`
// is set.
void ServeRegistrations(HANDLE pipe, WatchedSet* set, HANDLE stop) noexcept;

// What a registration is answered (ZARN_CRASH_REPLY_*), from the message as
// it arrived and the pipe client's process id; adds the process to `set`
// when it is watched.
uint32_t HandleRegistration(const void* message, size_t size, uint32_t client_pid, WatchedSet* set) noexcept;

}  // namespace reporter

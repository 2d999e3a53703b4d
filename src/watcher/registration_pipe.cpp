#include "watcher/registration_pipe.h"

#include <cstring>
#include <exception>
#include <vector>

#include "cmdline/command_line.h"
#include "crash/report_job.h"
#include "watcher/watched_process.h"
#include "zarn_crash_block.h"

namespace reporter {
namespace {

// A client gets this long to send its registration and take the answer.
constexpr DWORD kClientMs = 5000;
constexpr size_t kMessageMax =
    sizeof(ZarnCrashRegistration) + ZARN_CRASH_REGISTER_MAX_UNITS * sizeof(wchar_t);

// One overlapped transfer on the pipe, ended by `stop` or the client's time.
bool Transfer(HANDLE pipe, HANDLE event, HANDLE stop, bool write, void* data, DWORD size, DWORD* done) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ::ResetEvent(event);
  BOOL ok = write ? ::WriteFile(pipe, data, size, nullptr, &overlapped)
                  : ::ReadFile(pipe, data, size, nullptr, &overlapped);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
  if (!ok) {
    HANDLE waits[2] = {event, stop};
    if (::WaitForMultipleObjects(2, waits, FALSE, kClientMs) != WAIT_OBJECT_0) {
      ::CancelIo(pipe);
    }
  }
  // Waits for a cancelled transfer to end, so `overlapped` outlives it.
  return ::GetOverlappedResult(pipe, &overlapped, done, TRUE) != FALSE;
}

void ServeOne(HANDLE pipe, HANDLE event, HANDLE stop, WatchedSet* set, std::vector<unsigned char>* buffer) {
  DWORD got = 0;
  uint32_t status = ZARN_CRASH_REPLY_REFUSED;
  // A message longer than the buffer fails the read (ERROR_MORE_DATA): refused.
  if (Transfer(pipe, event, stop, false, buffer->data(), static_cast<DWORD>(buffer->size()), &got)) {
    ULONG client = 0;
    if (::GetNamedPipeClientProcessId(pipe, &client)) {
      status = HandleRegistration(buffer->data(), got, client, set);
    }
  }
  ZarnCrashWatcherReply reply{};
  reply.magic = ZARN_CRASH_REGISTER_MAGIC;
  reply.status = status;
  reply.watcher_id = ::GetCurrentProcessId();
  DWORD sent = 0;
  Transfer(pipe, event, stop, true, &reply, sizeof(reply), &sent);
  ::FlushFileBuffers(pipe);
}

}  // namespace

uint32_t HandleRegistration(const void* message, size_t size, uint32_t client_pid, WatchedSet* set) noexcept {
  try {
    ZarnCrashRegistration head{};
    if (size < sizeof(head)) return ZARN_CRASH_REPLY_REFUSED;
    std::memcpy(&head, message, sizeof(head));
    if (head.magic != ZARN_CRASH_REGISTER_MAGIC || head.switches_units > ZARN_CRASH_REGISTER_MAX_UNITS ||
        size != sizeof(head) + head.switches_units * sizeof(wchar_t)) {
      return ZARN_CRASH_REPLY_REFUSED;
    }
    if (head.pointer_bits != sizeof(void*) * 8) return ZARN_CRASH_REPLY_OTHER_WIDTH;
    // Only a process may register itself: the id it names is its own.
    if (head.process_id != client_pid || set->Watches(head.process_id)) return ZARN_CRASH_REPLY_REFUSED;
    std::wstring text(L"reporter ");
    text.resize(text.size() + head.switches_units);
    std::memcpy(&text[text.size() - head.switches_units], static_cast<const unsigned char*>(message) + sizeof(head),
                head.switches_units * sizeof(wchar_t));
    CommandLine switches;
    switches.ParseText(text);
    auto process = AdoptProcess(head.process_id, head.block, ReadReportSwitches(switches));
    if (!process || !set->Add(std::move(process))) return ZARN_CRASH_REPLY_REFUSED;
    return ZARN_CRASH_REPLY_WATCHED;
  } catch (const std::exception&) {
    return ZARN_CRASH_REPLY_REFUSED;
  }
}

UniqueFileHandle OpenRegistrationPipe(const std::wstring& name) noexcept {
  if (name.empty()) return UniqueFileHandle();
  // One instance, reused for every client in turn, so the name is never
  // free for another process to take between two clients.
  return UniqueFileHandle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      sizeof(ZarnCrashWatcherReply), static_cast<DWORD>(kMessageMax), 0, nullptr));
}

void ServeRegistrations(HANDLE pipe, WatchedSet* set, HANDLE stop) noexcept {
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(kMessageMax);
  } catch (const std::exception&) {
    return;
  }
  UniqueKernelHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    ::ResetEvent(event.get());
    bool connected = ::ConnectNamedPipe(pipe, &overlapped) != FALSE;
    const DWORD error = ::GetLastError();
    if (!connected && error == ERROR_PIPE_CONNECTED) connected = true;
    // A client that came and went already leaves ERROR_NO_DATA; anything
    // else unexpected ends the serving rather than spinning on it.
    if (!connected && error != ERROR_IO_PENDING && error != ERROR_NO_DATA) return;
    if (!connected && error == ERROR_IO_PENDING) {
      HANDLE waits[2] = {event.get(), stop};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIo(pipe);
        DWORD ignored;
        ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
        return;
      }
      DWORD ignored;
      connected = ::GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != FALSE;
    }
    if (connected) ServeOne(pipe, event.get(), stop, set, &buffer);
    ::DisconnectNamedPipe(pipe);
    if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
  }
}

}  // namespace reporter

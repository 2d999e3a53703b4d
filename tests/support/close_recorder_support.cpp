/*
 * Routes the program's InternetCloseHandle calls through a function that notes each handle in one
 * process-wide list, then makes the real close.
 */
#include "close_recorder.h"

#include <mutex>

#include "iat_hook.h"

namespace reporter::test {
namespace {

std::mutex g_lock;
std::vector<HINTERNET> g_closed;

BOOL WINAPI RecordingClose(HINTERNET handle) {
  {
    // Released before the real close, which may run a status callback that closes another handle
    // on this thread.
    std::lock_guard<std::mutex> hold(g_lock);
    g_closed.push_back(handle);
  }
  return CallOriginal<decltype(&RecordingClose)>("InternetCloseHandle")(handle);
}

}  // namespace

CloseRecorder::CloseRecorder() {
  // Emptied before the hook goes in, so no newly recorded close is lost.
  Clear();
  hooked_ = HookImport("wininet.dll", "InternetCloseHandle",
                       reinterpret_cast<void*>(&RecordingClose));
}

CloseRecorder::~CloseRecorder() {
  if (hooked_) HookImport("wininet.dll", "InternetCloseHandle", OriginalImport("InternetCloseHandle"));
}

std::vector<HINTERNET> CloseRecorder::Closed() const {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_closed;
}

void CloseRecorder::Clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_closed.clear();
}

}  // namespace reporter::test

// One request made under a whole-request deadline. The request runs on a
// worker thread; the job thread waits for it at most until the deadline and
// then goes on as after a failed request, so no server can hold a job,
// however it stalls or trickles.
//
// The worker hands its WinInet handles to its RequestWatch and makes every
// call on them through RequestWatch::Run. At the deadline the job thread
// closes the handles if the worker is inside such a call, which on Windows
// ends the call at once; the connect, send and receive time-outs that the
// watch sets from the time left end it where the platform does not release
// it. A worker still inside its call is left behind: it holds nothing of the
// job's (its work owns what it uses, and the state both threads share goes
// with whichever ends last) and ends with the process.
//
// WinInet hands out a closed handle's value again at once, so no call may
// be made with a value after it was closed: the watch gives the values out
// only under its lock, after checking the deadline, and a call that comes
// back past the deadline ends the work. A worker that took its values just
// before the deadline may still pass them to its call after the job thread
// closed them; until that worker has left its call, any handle opened
// with one of those values is set aside, open and unused, so no request
// ever makes its calls on a value that another may still pass.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <functional>
#include <string>

#include "net/http_request.h"

namespace reporter {

struct DeadlineState;

// The handle values a call is made with, borrowed from the watch's
// OwnedRequestHandles for that one call; null where none is held.
struct BorrowedRequestHandles {
  HINTERNET root = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
};

// The worker's side of its deadline.
class RequestWatch {
 public:
  explicit RequestWatch(DeadlineState& state) noexcept : state_(state) {}
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // Takes over the valid handles of `http` (the root alone first and the
  // request later is fine) and sets connect, send and receive time-outs of
  // the time left on each; they are closed when the work ends, or by the
  // job thread at the deadline. False, with the handles closed, once the
  // deadline has passed.
  bool Hold(OwnedRequestHandles&& http) noexcept;

  // Calls `call(const BorrowedRequestHandles&)`, which returns whether the
  // platform call succeeded. False without calling once the deadline has
  // passed, and false when the call came back after it: the handles may then
  // have been closed under it, so the work must end.
  template <typename Call>
  bool Run(Call&& call) {
    BorrowedRequestHandles handles;
    if (!Enter(&handles)) return false;
    Leaving leaving(*this);
    const bool done = call(static_cast<const BorrowedRequestHandles&>(handles));
    return leaving.Finish() && done;
  }

  // Milliseconds until the deadline, 0 once it has passed.
  uint32_t MillisecondsLeft() const noexcept;

 private:
  // Marks the end of a call on every way out of Run.
  class Leaving {
   public:
    explicit Leaving(RequestWatch& watch) noexcept : watch_(watch) {}
    ~Leaving() {
      if (!finished_) watch_.Leave();
    }
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;
    bool Finish() noexcept {
      finished_ = true;
      return watch_.Leave();
    }

   private:
    RequestWatch& watch_;
    bool finished_ = false;
  };

  bool Enter(BorrowedRequestHandles* handles) noexcept;
  bool Leave() noexcept;
  DeadlineState& state_;
};

// For every handle a request opens: true, with `handle` taken over (and
// closed once that is safe), when its value is one that an expired worker
// may still pass to a call; the caller then opens another. Each value set
// aside stays taken while it is held, so a caller opening again meets each
// such value at most once.
bool SetAsideIfStillPassed(UniqueInternetHandle& handle) noexcept;

// Runs `work` on a worker thread and waits for it at most `deadline_ms`.
// True when the work ran to its end in time; its results may then be read.
// False when the deadline passed first (the work may still be running, so
// it must own everything it touches: capture by value) or no worker could
// be started.
bool RunWithDeadline(uint32_t deadline_ms, std::function<void(RequestWatch&)> work) noexcept;

// What an HTTP request's work leaves for its caller.
struct RequestOutcome {
  bool result = false;
  int status = 0;      // 0 until a status was read
  std::wstring body;   // set only with a true result
};

// One HTTP request under RunWithDeadline: `request` fills the outcome on
// the worker. When it ran to its end in time, `status_code` (when given)
// takes the status it read, `response_body` (when given) its body for a
// true result, and the result is returned. Past the deadline the request
// failed: false, with no status and the body untouched.
bool RunRequest(uint32_t deadline_ms,
                std::function<void(RequestWatch&, RequestOutcome&)> request,
                std::wstring* response_body, int* status_code) noexcept;

}  // namespace reporter

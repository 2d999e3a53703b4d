#include "net/request_deadline.h"

#include <process.h>

#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "platform/unique_handle.h"

namespace reporter {

// A call that the close released comes out within this, and a worker that
// has ended its work closes its handles within it; a worker still busy
// afterwards is blocked where the platform does not let go.
constexpr DWORD kReleaseGraceMs = 500;

struct DeadlineState {
  UniqueKernelHandle ended;  // set once the work has returned
  SRWLOCK lock = SRWLOCK_INIT;
  ULONGLONG deadline = 0;  // GetTickCount64 reading at which time is up
  bool expired = false;
  bool in_call = false;    // the worker may be inside a platform call
  HttpRequest handles;
  std::function<void(RequestWatch&)> work;
};

namespace {

class Locked {
 public:
  explicit Locked(SRWLOCK& lock) noexcept : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
  ~Locked() { ::ReleaseSRWLockExclusive(&lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  SRWLOCK& lock_;
};

uint32_t LeftUntil(ULONGLONG deadline) noexcept {
  const ULONGLONG now = ::GetTickCount64();
  if (now >= deadline) return 0;
  const ULONGLONG left = deadline - now;
  return left > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(left);
}

// Marks the state expired once time is up; true while it is not.
bool StillInTime(DeadlineState& state) noexcept {
  if (!state.expired && LeftUntil(state.deadline) == 0) state.expired = true;
  return !state.expired;
}

// Set silently: these limits are the program's own, and a refusal only
// leaves the deadline to end the request. Never 0, which a socket reads as
// no limit at all.
void SetTimeouts(HINTERNET handle, uint32_t milliseconds) noexcept {
  DWORD value = milliseconds == 0 ? 1 : milliseconds;
  for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                       INTERNET_OPTION_RECEIVE_TIMEOUT}) {
    ::InternetSetOptionW(handle, option, &value, sizeof(value));
  }
}

void Adopt(UniqueInternetHandle& slot, UniqueInternetHandle& incoming, uint32_t left) noexcept {
  if (!incoming) return;
  SetTimeouts(incoming.get(), left);
  slot = std::move(incoming);
}

// Takes every held handle out of the state, for closing outside the lock.
void TakeHandles(DeadlineState& state, HttpRequest* out) noexcept {
  out->request = std::move(state.handles.request);
  out->connection = std::move(state.handles.connection);
  out->root = std::move(state.handles.root);
}

// The job thread at the deadline. Closing ends a call blocked in the
// handles on Windows; without a call under way nothing is closed, and the
// worker, which sees the deadline before its next call, closes them itself.
void Expire(DeadlineState& state) noexcept {
  HttpRequest closing;
  {
    Locked locked(state.lock);
    state.expired = true;
    if (state.in_call) TakeHandles(state, &closing);
  }
  closing.Close();
}

unsigned __stdcall RunWorker(void* parameter) {
  std::unique_ptr<std::shared_ptr<DeadlineState>> shared(
      static_cast<std::shared_ptr<DeadlineState>*>(parameter));
  DeadlineState& state = **shared;
  {
    RequestWatch watch(state);
    try {
      state.work(watch);
    } catch (...) {
      // Out of memory inside the work: the request failed.
    }
  }
  state.work = nullptr;
  ::SetEvent(state.ended.get());
  // Closed after the end is told: a platform that reads the rest of an
  // unread answer inside the close (Wine) must not hold the job with it.
  HttpRequest closing;
  {
    Locked locked(state.lock);
    TakeHandles(state, &closing);
  }
  closing.Close();
  return 0;
}

}  // namespace

bool RequestWatch::Hold(HttpRequest&& http) noexcept {
  // Declared first, so that refused handles are closed after the lock is
  // given back.
  HttpRequest incoming(std::move(http));
  Locked locked(state_.lock);
  if (!StillInTime(state_)) return false;
  const uint32_t left = LeftUntil(state_.deadline);
  Adopt(state_.handles.root, incoming.root, left);
  Adopt(state_.handles.connection, incoming.connection, left);
  Adopt(state_.handles.request, incoming.request, left);
  return true;
}

uint32_t RequestWatch::MillisecondsLeft() const noexcept { return LeftUntil(state_.deadline); }

bool RequestWatch::Enter(InternetHandles* handles) noexcept {
  Locked locked(state_.lock);
  if (!StillInTime(state_)) return false;
  state_.in_call = true;
  handles->root = state_.handles.root.get();
  handles->connection = state_.handles.connection.get();
  handles->request = state_.handles.request.get();
  return true;
}

bool RequestWatch::Leave() noexcept {
  Locked locked(state_.lock);
  state_.in_call = false;
  return !state_.expired;
}

bool RunWithDeadline(uint32_t deadline_ms, std::function<void(RequestWatch&)> work) noexcept {
  std::shared_ptr<DeadlineState> state;
  try {
    state = std::make_shared<DeadlineState>();
  } catch (const std::exception&) {
    return false;
  }
  state->ended.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->ended) return false;
  state->deadline = ::GetTickCount64() + deadline_ms;
  state->work = std::move(work);
  auto* parameter = new (std::nothrow) std::shared_ptr<DeadlineState>(state);
  if (!parameter) return false;
  UniqueKernelHandle thread(reinterpret_cast<HANDLE>(
      ::_beginthreadex(nullptr, 0, RunWorker, parameter, 0, nullptr)));
  if (!thread) {
    delete parameter;
    return false;
  }
  if (::WaitForSingleObject(state->ended.get(), deadline_ms) == WAIT_OBJECT_0) {
    // The work's results are in; its handles are normally closed a moment
    // later, before the caller opens any of its own.
    ::WaitForSingleObject(thread.get(), kReleaseGraceMs);
    return true;
  }
  Expire(*state);
  // A worker caught between taking a value and entering its call now
  // enters with a closed one and fails at once; let it come out before
  // anything else may open a handle and be given that value again.
  ::WaitForSingleObject(thread.get(), kReleaseGraceMs);
  return false;
}

bool RunRequest(uint32_t deadline_ms,
                std::function<void(RequestWatch&, RequestOutcome&)> request,
                std::wstring* response_body, int* status_code,
                std::optional<std::wstring>* retry_after) noexcept {
  try {
    auto outcome = std::make_shared<RequestOutcome>();
    if (!RunWithDeadline(deadline_ms, [request = std::move(request), outcome](RequestWatch& watch) {
          request(watch, *outcome);
        })) {
      return false;
    }
    if (status_code) *status_code = outcome->status;
    if (outcome->result && response_body) response_body->swap(outcome->body);
    if (retry_after) retry_after->swap(outcome->retry_after);
    return outcome->result;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace reporter

#include "net/request_deadline.h"

#include <process.h>

#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "platform/unique_handle.h"

namespace reporter {

// A worker that has ended its work, or whose call the close released, gives
// up its handles and the files its work holds within this, so the job can
// remove those files. Tidiness only: that no value is used by two requests
// rests on the values set aside, not on this wait.
constexpr DWORD kClosingGraceMs = 500;

struct DeadlineState {
  UniqueKernelHandle ended;  // set once the work has returned
  SRWLOCK lock = SRWLOCK_INIT;
  ULONGLONG deadline = 0;  // GetTickCount64 reading at which time is up
  bool expired = false;
  bool in_call = false;        // the worker may be inside a platform call
  bool values_passed = false;  // its closed values are among those still passed
  OwnedRequestHandles handles;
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

// Set silently, unlike the caller's time-out (ApplyTimeouts, which warns):
// these limits are the program's own, set again on every handle as it is
// adopted with the time then left, and a refusal only leaves the deadline
// to end the request. Never 0, which a socket reads as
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
void TakeHandles(DeadlineState& state, OwnedRequestHandles* out) noexcept {
  out->request = std::move(state.handles.request);
  out->connection = std::move(state.handles.connection);
  out->root = std::move(state.handles.root);
}

// The values of handles closed under a call, each with the handle set aside
// in its place once one was opened with it. Process-wide, since the next
// request is another's; fixed in size, so recording needs no memory.
struct PassedValue {
  HINTERNET value = nullptr;  // null: a free slot
  const DeadlineState* holder = nullptr;
  UniqueInternetHandle set_aside;
};
constexpr size_t kPassedValueSlots = 48;  // three each for 16 expired workers
struct PassedValues {
  SRWLOCK lock = SRWLOCK_INIT;
  PassedValue slots[kPassedValueSlots];
};

// Made on first use and never destroyed: a worker left behind may still
// come out of its call while the process ends.
PassedValues& Passed() noexcept {
  alignas(PassedValues) static unsigned char storage[sizeof(PassedValues)];
  static PassedValues* const passed = new (storage) PassedValues();
  return *passed;
}

// Under the holder's lock. False, with nothing recorded, when the slots are
// full: the handles must then stay open for the worker to close.
bool RecordPassedValues(const DeadlineState& holder, const OwnedRequestHandles& handles) noexcept {
  const HINTERNET values[3] = {handles.root.get(), handles.connection.get(),
                               handles.request.get()};
  PassedValues& passed = Passed();
  Locked locked(passed.lock);
  size_t free_slots = 0;
  for (const PassedValue& slot : passed.slots) free_slots += slot.value == nullptr;
  size_t needed = 0;
  for (HINTERNET value : values) needed += value != nullptr;
  if (needed > free_slots) return false;
  size_t next = 0;
  for (HINTERNET value : values) {
    if (value == nullptr) continue;
    while (passed.slots[next].value != nullptr) ++next;
    passed.slots[next].value = value;
    passed.slots[next].holder = &holder;
  }
  return true;
}

// Under the holder's lock, once its worker has left the call: its values
// are free for use again, and what was set aside in their place goes into
// `closing` (three slots), to be closed outside the locks.
void ForgetPassedValues(const DeadlineState& holder, UniqueInternetHandle* closing) noexcept {
  PassedValues& passed = Passed();
  Locked locked(passed.lock);
  size_t taken = 0;
  for (PassedValue& slot : passed.slots) {
    if (slot.holder != &holder) continue;
    // A holder has three values at most, so `closing` has room for each.
    if (taken < 3) closing[taken++] = std::move(slot.set_aside);
    slot.set_aside.reset();
    slot.value = nullptr;
    slot.holder = nullptr;
  }
}

// The job thread at the deadline. Closing ends a call blocked in the
// handles on Windows; without a call under way nothing is closed, and the
// worker, which sees the deadline before its next call, closes them itself.
void Expire(DeadlineState& state) noexcept {
  OwnedRequestHandles closing;
  {
    Locked locked(state.lock);
    state.expired = true;
    // The worker may have taken the values and not yet reached the call:
    // until it has left the call they are set aside wherever they come
    // back. With no slot to record them in, the handles stay with the
    // worker, which closes them once its call has come back.
    if (state.in_call && RecordPassedValues(state, state.handles)) {
      state.values_passed = true;
      TakeHandles(state, &closing);
    }
  }
  // Under Wine a close from another thread does not end a blocked call
  // (tests/wine-gaps.md): there only the time-outs set from the time left
  // end it, or the worker is left behind inside it.
  closing.Close();
}

unsigned __stdcall RunWorker(void* parameter) {
  std::unique_ptr<std::shared_ptr<DeadlineState>> shared(
      static_cast<std::shared_ptr<DeadlineState>*>(parameter));
  DeadlineState& state = **shared;
  {
    RequestWatch watch(state);
    // The worker is a boundary of its own and catches everything, since
    // nothing may leave a thread's start; the jobs catch std::exception at
    // theirs. What comes here is out of memory inside the work: the
    // request failed.
    try {
      state.work(watch);
    } catch (...) {
    }
  }
  state.work = nullptr;
  ::SetEvent(state.ended.get());
  // Closed after the end is told: a platform that reads the rest of an
  // unread answer inside the close (Wine) must not hold the job with it.
  OwnedRequestHandles closing;
  {
    Locked locked(state.lock);
    TakeHandles(state, &closing);
  }
  closing.Close();
  return 0;
}

}  // namespace

bool RequestWatch::Hold(OwnedRequestHandles&& http) noexcept {
  // Declared first, so that refused handles are closed after the lock is
  // given back.
  OwnedRequestHandles incoming(std::move(http));
  Locked locked(state_.lock);
  if (!StillInTime(state_)) return false;
  const uint32_t left = LeftUntil(state_.deadline);
  Adopt(state_.handles.root, incoming.root, left);
  Adopt(state_.handles.connection, incoming.connection, left);
  Adopt(state_.handles.request, incoming.request, left);
  return true;
}

uint32_t RequestWatch::MillisecondsLeft() const noexcept { return LeftUntil(state_.deadline); }

bool RequestWatch::Enter(BorrowedRequestHandles* handles) noexcept {
  Locked locked(state_.lock);
  if (!StillInTime(state_)) return false;
  state_.in_call = true;
  handles->root = state_.handles.root.get();
  handles->connection = state_.handles.connection.get();
  handles->request = state_.handles.request.get();
  return true;
}

bool RequestWatch::Leave() noexcept {
  UniqueInternetHandle closing[3];
  bool in_time;
  {
    Locked locked(state_.lock);
    state_.in_call = false;
    in_time = !state_.expired;
    // Past the deadline no call follows this one, so its values are no
    // longer passed.
    if (state_.values_passed) {
      state_.values_passed = false;
      ForgetPassedValues(state_, closing);
    }
  }
  return in_time;
}

bool SetAsideIfStillPassed(UniqueInternetHandle& handle) noexcept {
  if (!handle) return false;
  PassedValues& passed = Passed();
  Locked locked(passed.lock);
  for (PassedValue& slot : passed.slots) {
    // A value set aside is held, so it cannot come back a second time.
    if (slot.value == handle.get() && !slot.set_aside) {
      slot.set_aside = std::move(handle);
      return true;
    }
  }
  return false;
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
    // The work's results are in; its handles are closed a moment later.
    ::WaitForSingleObject(thread.get(), kClosingGraceMs);
    return true;
  }
  Expire(*state);
  ::WaitForSingleObject(thread.get(), kClosingGraceMs);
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

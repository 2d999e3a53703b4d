#include "net/request_deadline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "close_recorder.h"
#include "iat_hook.h"
#include "loopback_request.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

using test::Loopback;

OwnedRequestHandles OpenLoopback() {
  OwnedRequestHandles http;
  EXPECT_TRUE(OpenHttpRequest(L"test", L"GET", Loopback(), 0, &http));
  return http;
}

// What a worker saw, kept beyond the job thread's wait: the work may
// outlive the test's frame, so it shares this and nothing else.
struct Seen {
  UniqueKernelHandle inside{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  UniqueKernelHandle release{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  UniqueKernelHandle ended{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<int> run_result{-1};  // -1 not run, 0 false, 1 true
  std::atomic<bool> held{false};
  // The worker thread itself, so a test can wait for it to end and with it
  // for every close it makes.
  UniqueKernelHandle worker;
  BorrowedRequestHandles handles;
  // Opened by the test thread, so that a worker started late on a loaded
  // machine still holds its request well inside a short deadline.
  OwnedRequestHandles opened = OpenLoopback();
};

bool WaitFor(const UniqueKernelHandle& event, DWORD ms = 20000) {
  return ::WaitForSingleObject(event.get(), ms) == WAIT_OBJECT_0;
}

class RequestDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(recorder_.hooked());
    seen = std::make_shared<Seen>();
  }

  std::vector<HINTERNET> Closed() const { return recorder_.Closed(); }
  // The closes a worker makes after its work has ended come after the job
  // thread goes on: all of them are in once the worker thread has ended.
  std::vector<HINTERNET> ClosedOnceTheWorkerEnded() const {
    EXPECT_TRUE(seen->worker.valid());
    EXPECT_TRUE(WaitFor(seen->worker));
    return Closed();
  }

  test::CloseRecorder recorder_;
  std::shared_ptr<Seen> seen;
};

std::vector<HINTERNET> InClosingOrder(const BorrowedRequestHandles& h) {
  return {h.request, h.connection, h.root};
}

// Called first thing on the worker.
void NoteWorker(Seen& seen) {
  seen.worker.reset(::OpenThread(SYNCHRONIZE, FALSE, ::GetCurrentThreadId()));
}

// Holds the loopback request and keeps its values for the test.
bool HoldLoopback(RequestWatch& watch, Seen& seen) {
  NoteWorker(seen);
  if (!watch.Hold(std::move(seen.opened))) return false;
  return watch.Run([&seen](const BorrowedRequestHandles& handles) {
    seen.handles = handles;
    return true;
  });
}

// Work that holds the loopback request and then stays inside one call, as
// in a platform call that blocks until something ends it, until the test
// releases it.
std::function<void(RequestWatch&)> HeldInACall(std::shared_ptr<Seen> seen) {
  return [seen](RequestWatch& watch) {
    if (HoldLoopback(watch, *seen)) {
      seen->run_result = watch.Run([&seen](const BorrowedRequestHandles&) {
        ::SetEvent(seen->inside.get());
        WaitFor(seen->release);
        return true;
      });
    }
    ::SetEvent(seen->ended.get());
  };
}

TEST_F(RequestDeadlineTest, WorkThatEndsInTimeIsWaitedForAndItsHandlesClosedOnce) {
  auto seen = this->seen;
  ASSERT_TRUE(RunWithDeadline(20000, [seen](RequestWatch& watch) {
    seen->held = HoldLoopback(watch, *seen);
  }));
  EXPECT_TRUE(seen->held);
  // The worker closes every handle it held, request first, once.
  EXPECT_EQ(ClosedOnceTheWorkerEnded(), InClosingOrder(seen->handles));
}

TEST_F(RequestDeadlineTest, DeadlineClosesTheHandlesOfACallUnderWay) {
  auto seen = this->seen;
  const bool in_time = RunWithDeadline(1000, HeldInACall(seen));
  EXPECT_FALSE(in_time);
  ASSERT_TRUE(WaitFor(seen->inside, 0));
  // Closed by the job thread while the call is still under way.
  EXPECT_EQ(Closed(), InClosingOrder(seen->handles));
  EXPECT_EQ(::WaitForSingleObject(seen->ended.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The call comes back past the deadline: it counts as failed, and the
  // closed values are never closed again.
  ::SetEvent(seen->release.get());
  ASSERT_TRUE(WaitFor(seen->ended));
  EXPECT_EQ(seen->run_result, 0);
  EXPECT_EQ(ClosedOnceTheWorkerEnded(), InClosingOrder(seen->handles));
}

TEST_F(RequestDeadlineTest, BetweenCallsTheWorkerClosesItsOwnHandles) {
  auto seen = this->seen;
  const bool in_time = RunWithDeadline(500, [seen](RequestWatch& watch) {
    if (HoldLoopback(watch, *seen)) {
      ::SetEvent(seen->inside.get());
      WaitFor(seen->release);  // busy with something of its own, no call
      seen->run_result = watch.Run([](const BorrowedRequestHandles&) { return true; });
    }
    ::SetEvent(seen->ended.get());
  });
  EXPECT_FALSE(in_time);
  ASSERT_TRUE(WaitFor(seen->inside, 0));
  // No call under way: the job thread leaves the handles to their holder.
  EXPECT_TRUE(Closed().empty());

  ::SetEvent(seen->release.get());
  ASSERT_TRUE(WaitFor(seen->ended));
  EXPECT_EQ(seen->run_result, 0);  // no call is made past the deadline
  EXPECT_EQ(ClosedOnceTheWorkerEnded(), InClosingOrder(seen->handles));
}

TEST_F(RequestDeadlineTest, HandlesOpenedPastTheDeadlineAreClosedAtOnce) {
  auto seen = this->seen;
  EXPECT_FALSE(RunWithDeadline(300, [seen](RequestWatch& watch) {
    NoteWorker(*seen);
    WaitFor(seen->release);
    OwnedRequestHandles late = OpenLoopback();
    seen->handles = {late.root.get(), late.connection.get(), late.request.get()};
    seen->held = watch.Hold(std::move(late));
    ::SetEvent(seen->ended.get());
  }));
  ::SetEvent(seen->release.get());
  ASSERT_TRUE(WaitFor(seen->ended));
  EXPECT_FALSE(seen->held);
  EXPECT_EQ(ClosedOnceTheWorkerEnded(), InClosingOrder(seen->handles));
}

// A worker may have taken its values just before the deadline and not yet
// passed them to its call when the job thread closes them. Until it has
// left that call, no request may make its calls on those values, however
// soon the platform hands them out again.
TEST_F(RequestDeadlineTest, ValuesClosedUnderACallGoToNoOtherRequestUntilItsCallEnds) {
  auto seen = this->seen;
  EXPECT_FALSE(RunWithDeadline(500, HeldInACall(seen)));
  ASSERT_TRUE(WaitFor(seen->inside, 0));
  const std::vector<HINTERNET> passed = InClosingOrder(seen->handles);
  ASSERT_EQ(Closed(), passed);
  auto is_passed = [&passed](HINTERNET value) {
    return std::find(passed.begin(), passed.end(), value) != passed.end();
  };

  // The next requests, opened at once and while the call is still under
  // way, each the way a request opens its handles. The platform may hand
  // a closed value out again at once; none of them may carry one.
  std::vector<OwnedRequestHandles> next(3);
  for (OwnedRequestHandles& request : next) {
    ASSERT_TRUE(OpenHttpRequest(L"test", L"GET", Loopback(), 0, &request));
    for (HINTERNET value : {request.root.get(), request.connection.get(), request.request.get()}) {
      EXPECT_FALSE(is_passed(value)) << value;
    }
  }
  EXPECT_EQ(Closed(), passed);  // what was set aside in their place is still open

  // The call comes back: what was set aside goes, and nothing of the next
  // requests with it.
  ::SetEvent(seen->release.get());
  const std::vector<HINTERNET> closed = ClosedOnceTheWorkerEnded();
  EXPECT_EQ(seen->run_result, 0);
  ASSERT_GE(closed.size(), passed.size());
  for (size_t i = passed.size(); i < closed.size(); ++i) EXPECT_TRUE(is_passed(closed[i]));
  EXPECT_LE(closed.size(), 2 * passed.size());
  recorder_.Clear();
  next.clear();
  EXPECT_EQ(Closed().size(), 9u);
}

// The values still passed are kept in a table of fixed size. Once it is
// full, the job thread leaves the handles of a call under way open: the
// worker closes them itself once its call has come back.
TEST_F(RequestDeadlineTest, WithNoRoomToKeepTheValuesTheWorkerClosesItsHandles) {
  std::vector<std::shared_ptr<Seen>> blocked;
  std::shared_ptr<Seen> kept_open;
  while (!kept_open && blocked.size() < 40) {
    auto one = std::make_shared<Seen>();
    blocked.push_back(one);
    recorder_.Clear();
    EXPECT_FALSE(RunWithDeadline(100, HeldInACall(one)));
    ASSERT_TRUE(WaitFor(one->inside, 0));
    if (Closed().empty()) kept_open = one;
  }
  ASSERT_TRUE(kept_open) << "every one of " << blocked.size() << " deadlines closed the handles";

  recorder_.Clear();
  ::SetEvent(kept_open->release.get());
  EXPECT_TRUE(WaitFor(kept_open->worker));
  EXPECT_EQ(kept_open->run_result, 0);
  EXPECT_EQ(Closed(), InClosingOrder(kept_open->handles));
  for (const auto& one : blocked) ::SetEvent(one->release.get());
  for (const auto& one : blocked) EXPECT_TRUE(WaitFor(one->worker));
}

// A clock that moves `step` ms at every reading, for the deadline's own
// readings: the time left can then run out between two of them.
std::atomic<ULONGLONG> g_clock{1000000};
std::atomic<ULONGLONG> g_step{0};
ULONGLONG WINAPI SteppingClock() { return g_clock.fetch_add(g_step) + g_step; }

// Every time-out option this program sets, from any thread.
struct OptionSet {
  HINTERNET handle;
  DWORD option;
  DWORD value;
};
std::mutex g_options_lock;
std::vector<OptionSet> g_options;
BOOL WINAPI RecordingSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length) {
  if (length == sizeof(DWORD)) {
    std::lock_guard<std::mutex> hold(g_options_lock);
    g_options.push_back({handle, option, *static_cast<DWORD*>(buffer)});
  }
  return test::CallOriginal<decltype(&RecordingSetOption)>("InternetSetOptionW")(handle, option,
                                                                                 buffer, length);
}

TEST_F(RequestDeadlineTest, HeldHandlesWaitAtMostTheTimeLeft) {
  g_options.clear();
  ASSERT_TRUE(test::HookImport("wininet.dll", "InternetSetOptionW",
                               reinterpret_cast<void*>(&RecordingSetOption)));
  auto seen = this->seen;
  auto left = std::make_shared<uint32_t>(0);
  ASSERT_TRUE(RunWithDeadline(60000, [seen, left](RequestWatch& watch) {
    HoldLoopback(watch, *seen);
    *left = watch.MillisecondsLeft();
  }));
  test::HookImport("wininet.dll", "InternetSetOptionW", test::OriginalImport("InternetSetOptionW"));

  // Connect, send and receive on each of the three handles, silently, each
  // the time left when it was taken over.
  ASSERT_EQ(g_options.size(), 9u);
  const DWORD options[3] = {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                            INTERNET_OPTION_RECEIVE_TIMEOUT};
  const HINTERNET handles[3] = {seen->handles.root, seen->handles.connection,
                                seen->handles.request};
  for (size_t i = 0; i < g_options.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_options[i].handle, handles[i / 3]);
    EXPECT_EQ(g_options[i].option, options[i % 3]);
    EXPECT_LE(g_options[i].value, 60000u);
    EXPECT_GE(g_options[i].value, *left);
  }
}

// The time left is read once to decide and once to set the time-outs; when
// it runs out in between, a time-out of 0 would mean no limit at all to a
// socket. Whatever the clock does, none is ever 0.
TEST_F(RequestDeadlineTest, TimeOutsSetAsTheTimeRunsOutAreNeverZero) {
  constexpr uint32_t kDeadline = 60000;
  g_options.clear();
  g_step = kDeadline / 2;
  ASSERT_TRUE(test::HookImport("wininet.dll", "InternetSetOptionW",
                               reinterpret_cast<void*>(&RecordingSetOption)));
  ASSERT_TRUE(test::HookImport("kernel32.dll", "GetTickCount64",
                               reinterpret_cast<void*>(&SteppingClock)));
  auto seen = this->seen;
  const bool in_time = RunWithDeadline(kDeadline, [seen](RequestWatch& watch) {
    seen->held = HoldLoopback(watch, *seen);
  });
  test::HookImport("kernel32.dll", "GetTickCount64", test::OriginalImport("GetTickCount64"));
  test::HookImport("wininet.dll", "InternetSetOptionW", test::OriginalImport("InternetSetOptionW"));
  EXPECT_TRUE(in_time);      // the work ended at once, in real time
  EXPECT_FALSE(seen->held);  // but its clock ran out before its first call

  ASSERT_EQ(g_options.size(), 9u);
  for (const OptionSet& set : g_options) {
    EXPECT_GE(set.value, 1u) << set.option;
    EXPECT_LE(set.value, kDeadline) << set.option;
  }
}

TEST_F(RequestDeadlineTest, WorkThatRunsOutOfMemoryEndsAsAFailedRequest) {
  auto seen = this->seen;
  ASSERT_TRUE(RunWithDeadline(20000, [seen](RequestWatch& watch) {
    HoldLoopback(watch, *seen);
    throw std::bad_alloc();
  }));
  EXPECT_EQ(ClosedOnceTheWorkerEnded(), InClosingOrder(seen->handles));
}

TEST(RunRequestTest, OutcomeReachesTheCallerOnlyInTime) {
  std::wstring body = L"untouched";
  int status = -1;
  EXPECT_TRUE(RunRequest(
      20000,
      [](RequestWatch&, RequestOutcome& outcome) {
        outcome.result = true;
        outcome.status = 200;
        outcome.body = L"done";
      },
      &body, &status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, L"done");

  // A failed result leaves the body, and the status still counts.
  body = L"untouched";
  EXPECT_FALSE(RunRequest(
      20000,
      [](RequestWatch&, RequestOutcome& outcome) {
        outcome.status = 404;
        outcome.body = L"not for the caller";
      },
      &body, &status));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, L"untouched");

  // Past the deadline nothing of the outcome counts.
  status = 0;
  auto release = std::make_shared<UniqueKernelHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_FALSE(RunRequest(
      200,
      [release](RequestWatch&, RequestOutcome& outcome) {
        outcome.result = true;
        outcome.status = 200;
        WaitFor(*release);
      },
      &body, &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body, L"untouched");
  ::SetEvent(release->get());
}

}  // namespace
}  // namespace reporter

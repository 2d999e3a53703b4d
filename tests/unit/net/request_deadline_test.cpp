#include "net/request_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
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
  // The closes a worker makes after its work has ended come a moment later.
  std::vector<HINTERNET> ClosedOnceThereAre(size_t count) const {
    for (int i = 0; i < 200 && Closed().size() < count; ++i) ::Sleep(25);
    ::Sleep(100);  // and no more follow
    return Closed();
  }

  test::CloseRecorder recorder_;
  std::shared_ptr<Seen> seen;
};

std::vector<HINTERNET> InClosingOrder(const BorrowedRequestHandles& h) {
  return {h.request, h.connection, h.root};
}

// Holds the loopback request and keeps its values for the test.
bool HoldLoopback(RequestWatch& watch, Seen& seen) {
  if (!watch.Hold(std::move(seen.opened))) return false;
  return watch.Run([&seen](const BorrowedRequestHandles& handles) {
    seen.handles = handles;
    return true;
  });
}

TEST_F(RequestDeadlineTest, WorkThatEndsInTimeIsWaitedForAndItsHandlesClosedOnce) {
  auto seen = this->seen;
  ASSERT_TRUE(RunWithDeadline(20000, [seen](RequestWatch& watch) {
    seen->held = HoldLoopback(watch, *seen);
  }));
  EXPECT_TRUE(seen->held);
  // The worker has ended, and with it every handle it held, request first.
  EXPECT_EQ(Closed(), InClosingOrder(seen->handles));
}

TEST_F(RequestDeadlineTest, DeadlineClosesTheHandlesOfACallUnderWay) {
  auto seen = this->seen;
  const bool in_time = RunWithDeadline(1000, [seen](RequestWatch& watch) {
    if (HoldLoopback(watch, *seen)) {
      // Stands for a platform call that blocks until something ends it.
      seen->run_result = watch.Run([&seen](const BorrowedRequestHandles&) {
        ::SetEvent(seen->inside.get());
        WaitFor(seen->release);
        return true;
      });
    }
    ::SetEvent(seen->ended.get());
  });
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
  EXPECT_EQ(ClosedOnceThereAre(3), InClosingOrder(seen->handles));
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
  EXPECT_EQ(ClosedOnceThereAre(3), InClosingOrder(seen->handles));
}

TEST_F(RequestDeadlineTest, HandlesOpenedPastTheDeadlineAreClosedAtOnce) {
  auto seen = this->seen;
  EXPECT_FALSE(RunWithDeadline(300, [seen](RequestWatch& watch) {
    WaitFor(seen->release);
    OwnedRequestHandles late = OpenLoopback();
    seen->handles = {late.root.get(), late.connection.get(), late.request.get()};
    seen->held = watch.Hold(std::move(late));
    ::SetEvent(seen->ended.get());
  }));
  ::SetEvent(seen->release.get());
  ASSERT_TRUE(WaitFor(seen->ended));
  EXPECT_FALSE(seen->held);
  EXPECT_EQ(ClosedOnceThereAre(3), InClosingOrder(seen->handles));
}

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

TEST_F(RequestDeadlineTest, WorkThatRunsOutOfMemoryEndsAsAFailedRequest) {
  auto seen = this->seen;
  ASSERT_TRUE(RunWithDeadline(20000, [seen](RequestWatch& watch) {
    HoldLoopback(watch, *seen);
    throw std::bad_alloc();
  }));
  EXPECT_EQ(Closed(), InClosingOrder(seen->handles));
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

#include "watcher/watched_set.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace reporter {
namespace {

// Stands in for a watched process: events in place of the process and of
// its request, which is all the set waits on.
std::unique_ptr<WatchedProcess> Stand(uint32_t pid, HANDLE* ended) {
  auto process = std::make_unique<WatchedProcess>();
  process->pid = pid;
  process->process.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  process->request.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  process->fatal_answer.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  process->live_answer.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  *ended = process->process.get();
  return process;
}

TEST(WatchedSet, WaitsOnMoreProcessesThanOneWaitCallTakes) {
  // Past MAXIMUM_WAIT_OBJECTS, the limit of one WaitForMultipleObjects.
  constexpr uint32_t kCount = 2 * MAXIMUM_WAIT_OBJECTS + 5;
  WatchedSet set;
  ASSERT_TRUE(set.ready());
  std::vector<HANDLE> ended(kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(set.Add(Stand(1000 + 4 * i, &ended[i]))) << i;
  for (uint32_t i = 0; i < kCount; ++i) EXPECT_TRUE(set.Watches(1000 + 4 * i)) << i;
  // A second registration of a process watched already is refused.
  HANDLE again = nullptr;
  EXPECT_FALSE(set.Add(Stand(1000, &again)));

  // Every process but the last ends: the set is not done yet.
  for (uint32_t i = 0; i + 1 < kCount; ++i) ::SetEvent(ended[i]);
  for (uint32_t i = 0; i + 1 < kCount; ++i) {
    for (int tries = 0; set.Watches(1000 + 4 * i) && tries < 500; ++tries) ::Sleep(10);
    EXPECT_FALSE(set.Watches(1000 + 4 * i)) << i;
  }
  EXPECT_EQ(::WaitForSingleObject(set.all_gone(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(set.Watches(1000 + 4 * (kCount - 1)));

  ::SetEvent(ended[kCount - 1]);
  EXPECT_EQ(::WaitForSingleObject(set.all_gone(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  set.Finish();
}

TEST(WatchedSet, AProcessThatEndsIsNoLongerWatchedAndItsIdMayComeBack) {
  WatchedSet set;
  HANDLE first = nullptr, second = nullptr, other = nullptr;
  ASSERT_TRUE(set.Add(Stand(77, &first)));
  ASSERT_TRUE(set.Add(Stand(81, &other)));
  ::SetEvent(first);
  for (int tries = 0; set.Watches(77) && tries < 500; ++tries) ::Sleep(10);
  EXPECT_FALSE(set.Watches(77));
  // The system gives ids again: a new process with the old one's id.
  EXPECT_TRUE(set.Add(Stand(77, &second)));
  EXPECT_TRUE(set.Watches(77));
  ::SetEvent(second);
  ::SetEvent(other);
  EXPECT_EQ(::WaitForSingleObject(set.all_gone(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
}

}  // namespace
}  // namespace reporter

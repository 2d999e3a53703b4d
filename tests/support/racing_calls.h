// Racing first callers: threads that wait at one gate and then all make the
// same call at once, as the first users of an object made on first use do.
#pragma once

#include <windows.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "platform/unique_handle.h"

namespace reporter::test {

// What each of `count` racing calls of `call` returned, in thread order.
template <typename Call>
auto RaceCalls(size_t count, Call call) -> std::vector<decltype(call())> {
  std::vector<decltype(call())> seen(count);
  UniqueKernelHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back([&seen, &go, &call, i] {
      ::WaitForSingleObject(go.get(), INFINITE);
      seen[i] = call();
    });
  }
  ::Sleep(20);  // every thread at the gate
  ::SetEvent(go.get());
  for (std::thread& thread : threads) thread.join();
  return seen;
}

// True when there are results, all the same and none null.
template <typename Pointer>
bool AllTheSame(const std::vector<Pointer>& seen) {
  for (Pointer p : seen) {
    if (p == nullptr || p != seen.front()) return false;
  }
  return !seen.empty();
}

}  // namespace reporter::test

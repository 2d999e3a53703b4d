/*
 * Checks that SetNamedEvent signals an existing event found by its name, and that it returns false
 * for an empty name, an unknown name or a name that belongs to a mutex.
 */
#include "platform/named_event.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/unique_handle.h"
#include "test_process.h"

namespace reporter {
namespace {

TEST(SetNamedEvent, SetsTheEventOfThatName) {
  const std::wstring name = test::UniqueObjectName(L"zr-named-event");
  // Manual-reset and not yet signaled, so the zero-timeout wait below succeeds only if
  // SetNamedEvent has signaled this very object.
  UniqueKernelHandle event(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(event);
  EXPECT_TRUE(SetNamedEvent(name));
  EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST(SetNamedEvent, EmptyUnknownOrOtherObjectsDoNothing) {
  EXPECT_FALSE(SetNamedEvent(L""));
  EXPECT_FALSE(SetNamedEvent(test::UniqueObjectName(L"zr-no-such-event")));
  const std::wstring name = test::UniqueObjectName(L"zr-named-mutex");
  UniqueKernelHandle mutex(::CreateMutexW(nullptr, FALSE, name.c_str()));
  ASSERT_TRUE(mutex);
  EXPECT_FALSE(SetNamedEvent(name));
  EXPECT_EQ(::WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);  // still free to take
  ::ReleaseMutex(mutex.get());
}

}  // namespace
}  // namespace reporter

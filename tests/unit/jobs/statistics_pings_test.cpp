#include "jobs/statistics_pings.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/unique_handle.h"
#include "test_process.h"

namespace reporter {
namespace {

// Each case would block for good if the wait ignored what it is told.
TEST(WaitForProcessExitTest, ProcessesThatCannotBeOpenedAreNotWaitedFor) {
  for (uint32_t pid : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFBu}) {
    WaitForProcessExit(pid, INFINITE);
  }
}

TEST(WaitForProcessExitTest, LimitEndsTheWaitOnARunningProcess) {
  WaitForProcessExit(::GetCurrentProcessId(), 50);
  // The whole limit passes first: a wait can end late, never early.
  const ULONGLONG started = ::GetTickCount64();
  WaitForProcessExit(::GetCurrentProcessId(), 700);
  EXPECT_GE(::GetTickCount64() - started, 600u);
}

TEST(WaitForProcessExitTest, WaitsForAProcessThatLivesAFewSeconds) {
  UniqueKernelHandle standin = test::StartProgram(test::SiblingProgram(L"standin.exe"),
                                                  L"live 3000");
  ASSERT_TRUE(standin);
  const ULONGLONG started = ::GetTickCount64();
  WaitForProcessExit(::GetProcessId(standin.get()), 60000);
  const ULONGLONG waited = ::GetTickCount64() - started;
  EXPECT_EQ(::WaitForSingleObject(standin.get(), 0), WAIT_OBJECT_0) << "returned after " << waited
                                                                   << " ms, the process still runs";
  EXPECT_LT(waited, 60000u);  // its end, not the limit, ended the wait
}

TEST(WaitForProcessExitTest, ReturnsOnceTheProcessHasEnded) {
  wchar_t self[MAX_PATH + 1] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // This test program itself, told to run no test, ends at once.
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=-*";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &child));
  ::CloseHandle(child.hThread);
  WaitForProcessExit(child.dwProcessId, INFINITE);
  EXPECT_EQ(::WaitForSingleObject(child.hProcess, 0), WAIT_OBJECT_0);
  ::CloseHandle(child.hProcess);
}

}  // namespace
}  // namespace reporter

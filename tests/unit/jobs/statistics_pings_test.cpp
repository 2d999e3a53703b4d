/*
 * Checks which statistics URLs are fetched, in what order, and how the close ping waits for the
 * browser to end. RunPings reads a parsed CommandLine and hands each URL to a callback, so the
 * tests record the calls and need no network. WaitForProcessExit is then tested on its own, with
 * ids that cannot be opened, with this running process and with child processes that end by
 * themselves.
 */
#include "jobs/statistics_pings.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "platform/unique_handle.h"
#include "test_process.h"

namespace reporter {
namespace {

// --- the pings and their order ----------------------------------------------------

struct PingRow {
  const char* name;
  std::vector<std::wstring> arguments;
  std::vector<std::wstring> fetched;
};

class RunPingsTest : public ::testing::TestWithParam<PingRow> {};

TEST_P(RunPingsTest, Row) {
  std::vector<std::wstring> list = {L"reporter.exe"};
  list.insert(list.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  CommandLine command_line;
  command_line.ParseList(list);
  std::vector<std::wstring> fetched;
  RunPings(command_line, 1000, [&](const std::wstring& url) { fetched.push_back(url); });
  EXPECT_EQ(fetched, GetParam().fetched);
}

// Numbered pings are taken from 1 upwards until one is missing or empty: with 1 and 3 given, 2 is
// the gap and 3 is not fetched. Their order on the command line plays no part. The close ping
// stands outside that chain, so an empty one does not stop the numbers. The id in the last row is
// 0xFFFFFFFF, which leaves nothing to wait for, and the ping still goes out.
INSTANTIATE_TEST_SUITE_P(
    Table, RunPingsTest,
    ::testing::Values(
        PingRow{"none", {}, {}},
        PingRow{"close_then_the_numbered_ones",
                {L"--normal-stats2=http://h/2", L"--close-browser-stats=http://h/c",
                 L"--normal-stats1=http://h/1"},
                {L"http://h/c", L"http://h/1", L"http://h/2"}},
        PingRow{"the_numbers_stop_at_the_first_gap",
                {L"--normal-stats1=http://h/1", L"--normal-stats3=http://h/3"}, {L"http://h/1"}},
        PingRow{"an_empty_one_is_a_gap",
                {L"--normal-stats1=", L"--normal-stats2=http://h/2"}, {}},
        PingRow{"no_first_no_others", {L"--normal-stats2=http://h/2"}, {}},
        PingRow{"an_empty_close_is_none",
                {L"--close-browser-stats=", L"--normal-stats1=http://h/1"}, {L"http://h/1"}},
        PingRow{"a_browser_that_cannot_be_opened_is_not_waited_for",
                {L"--close-browser-stats=http://h/c", L"--browser_process_id=4294967295"},
                {L"http://h/c"}}),
    [](const ::testing::TestParamInfo<PingRow>& info) { return std::string(info.param.name); });

TEST(RunPings, TheClosePingWaitsForTheBrowsersEnd) {
  UniqueKernelHandle standin = test::StartProgram(test::SiblingProgram(L"standin.exe"),
                                                  L"live 1500");
  ASSERT_TRUE(standin);
  CommandLine command_line;
  // The open handle in standin keeps the process id from being given to another process, even once
  // the program has ended.
  command_line.ParseList({L"reporter.exe", L"--close-browser-stats=http://h/c",
                          L"--browser_process_id=" +
                              std::to_wstring(::GetProcessId(standin.get()))});
  bool ended_first = false;
  int fetches = 0;
  RunPings(command_line, 60000, [&](const std::wstring&) {
    ++fetches;
    // A time-out of 0 only asks for the state. Asking from inside the callback shows whether the
    // process had ended at the moment of the fetch, not just by the time RunPings returned.
    ended_first = ::WaitForSingleObject(standin.get(), 0) == WAIT_OBJECT_0;
  });
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(ended_first);
}

// Each case would block for good if the wait ignored what it is told.
TEST(WaitForProcessExitTest, ProcessesThatCannotBeOpenedAreNotWaitedFor) {
  for (uint32_t pid : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFBu}) {
    WaitForProcessExit(pid, INFINITE);
  }
}

TEST(WaitForProcessExitTest, LimitEndsTheWaitOnARunningProcess) {
  // The process waited for is the one running this test, so only the limit can end the call.
  WaitForProcessExit(::GetCurrentProcessId(), 50);
  // The whole limit passes first: a wait can end late, never early.
  const ULONGLONG started = ::GetTickCount64();
  WaitForProcessExit(::GetCurrentProcessId(), 700);
  // The 100 ms of slack absorb the coarse steps of GetTickCount64, which moves on by some 10 to 16
  // ms at a time.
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
  // One unit more than the size passed below, so the zero fill leaves a terminator even behind a
  // path cut at MAX_PATH.
  wchar_t self[MAX_PATH + 1] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // This test program itself, told to run no test, ends at once.
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=-*";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // literal.
  ASSERT_TRUE(::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &child));
  ::CloseHandle(child.hThread);
  // The child may be gone before this wait begins. child.hProcess stays open until after the
  // check, so the id cannot pass to another process that the endless wait would then hang on.
  WaitForProcessExit(child.dwProcessId, INFINITE);
  EXPECT_EQ(::WaitForSingleObject(child.hProcess, 0), WAIT_OBJECT_0);
  ::CloseHandle(child.hProcess);
}

}  // namespace
}  // namespace reporter

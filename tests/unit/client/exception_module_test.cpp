// The runtime exception module, loaded by its file name and called through
// the export the system looks up, against a crash block in this process
// (the module reaches it through a real process handle, as it reaches a
// failed process). A thread of the test plays the watcher: it waits on the
// block's request event and answers.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "crash_block_fixture.h"
#include "platform/unique_handle.h"
#include "test_process.h"
#include "zarn_crash_block.h"
#include "zarn_crash_module.h"

namespace reporter {
namespace {

using Callback = HRESULT(WINAPI*)(PVOID, const ZarnWerExceptionInformation*, BOOL*, PWSTR, PDWORD, PDWORD);
using SignatureCallback = HRESULT(WINAPI*)(PVOID, const ZarnWerExceptionInformation*, DWORD, PWSTR, PDWORD,
                                           PWSTR, PDWORD);
using DebuggerCallback = HRESULT(WINAPI*)(PVOID, const ZarnWerExceptionInformation*, PBOOL, PWSTR, PDWORD,
                                          PBOOL);

constexpr DWORD kFastFail = 0xC0000409;

// Loads the module for one test and unloads it afterwards. The handle must stay declared before
// the callback, because members are initialised in declaration order and the lookup needs the
// handle.
struct Module {
  HMODULE module = ::LoadLibraryW(test::SiblingProgram(ZARN_CRASH_MODULE_NAME).c_str());
  Callback callback = reinterpret_cast<Callback>(
      reinterpret_cast<void*>(::GetProcAddress(module, "OutOfProcessExceptionEventCallback")));
  ~Module() {
    if (module) ::FreeLibrary(module);
  }
};

// A block as the client lays it out at install, with its events.
struct Block {
  // VirtualAlloc returns zeroed pages, so a field that neither WriteOwnHeader nor the constructor
  // sets starts at zero.
  ZarnCrashBlock* block = static_cast<ZarnCrashBlock*>(
      ::VirtualAlloc(nullptr, sizeof(ZarnCrashBlock), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  // Both events reset themselves when one wait succeeds, so a signal is used up by the thread that
  // takes it.
  UniqueKernelHandle request{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  UniqueKernelHandle answer{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};

  Block() {
    WriteOwnHeader(block);
    // The block holds the handles as plain numbers, which mean something only in this process's
    // handle table. The events must therefore live as long as the block is in use.
    block->failure.request = reinterpret_cast<UINT_PTR>(request.get());
    block->failure.fatal_answer = reinterpret_cast<UINT_PTR>(answer.get());
    // Ten seconds is far above what an answered call needs, so a test can tell an answer from a
    // timeout by the clock.
    block->hand_over.wait_ms = 10000;
  }
  ~Block() { ::VirtualFree(block, 0, MEM_RELEASE); }
};

// A thread of this process that sits still, as the failed thread of a
// frozen process does.
struct StillThread {
  UniqueKernelHandle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // Must come before the thread member: CreateThread writes the id here, and an initialiser that
  // ran later would set it back to 0.
  DWORD id = 0;
  UniqueKernelHandle thread{::CreateThread(nullptr, 0, Wait, stop.get(), 0, &id)};
  static DWORD WINAPI Wait(LPVOID event) {
    ::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
  }
  // Ends the thread and waits for it before the members are destroyed, so the event is not closed
  // while the thread still waits on it.
  ~StillThread() {
    ::SetEvent(stop.get());
    ::WaitForSingleObject(thread.get(), INFINITE);
  }
};

// What the system would pass to the callback for a fatal failure of the given thread. The thread
// handle is borrowed and must outlive this object, whereas the process handle is owned here.
struct Information {
  UniqueKernelHandle process{::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId())};
  ZarnWerExceptionInformation info{};
  explicit Information(HANDLE thread) {
    info.dwSize = sizeof(info);
    info.hProcess = process.get();
    info.hThread = thread;
    info.exceptionRecord.ExceptionCode = kFastFail;
    info.exceptionRecord.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    // The addresses and the parameter are recognisable values and are not dereferenced by the
    // test. They let it see that the record was copied field by field into the right places.
    info.exceptionRecord.ExceptionAddress = reinterpret_cast<PVOID>(0x401234);
    info.exceptionRecord.NumberParameters = 1;
    info.exceptionRecord.ExceptionInformation[0] = 2;
    // A chained record at an address that cannot be read. The module has to drop it, and the
    // hand-over test expects a null pointer in its place.
    info.exceptionRecord.ExceptionRecord = reinterpret_cast<PEXCEPTION_RECORD>(0x10);
    info.context.ContextFlags = CONTEXT_FULL;
#ifdef _WIN64
    info.context.Rip = 0x401234;
    info.context.Rsp = 0x12F000;
#else
    info.context.Eip = 0x401234;
    info.context.Esp = 0x12F000;
#endif
    info.bIsFatal = TRUE;
  }
};

// The watcher's part: the fields it reads once woken, then the answer.
struct Served {
  bool woken = false;
  ZarnCrashBlockFailure failure{};
  long sequence = 0;
};

// Runs the callback on the calling thread while a second thread plays the watcher for at most
// watch_ms. The join comes before the return, so the result is complete and needs no lock. If no
// wake comes, the result keeps its defaults and woken stays false.
Served CallWithWatcher(Module& module, Block& b, PVOID context, const ZarnWerExceptionInformation& info,
                       DWORD watch_ms, BOOL* claimed) {
  Served served;
  std::thread watcher([&] {
    if (::WaitForSingleObject(b.request.get(), watch_ms) != WAIT_OBJECT_0) return;
    served.woken = true;
    // Copied before the answer is set, while the module should still be waiting, so the tests
    // judge what a watcher sees at the wake and not what the block holds later.
    served.failure = b.block->failure;
    served.sequence = b.block->hand_over.sequence;
    ::SetEvent(b.answer.get());
  });
  WCHAR name[64] = L"";
  DWORD size = 64, count = 0;
  EXPECT_EQ(module.callback(context, &info, claimed, name, &size, &count), S_OK);
  watcher.join();
  return served;
}

// On 32-bit Windows a WINAPI function is normally exported with a leading underscore and an
// argument size, so a lookup by plain name succeeds only if the module exports it that way on
// purpose.
TEST(ExceptionModule, ExportsTheThreeEntryPointsByTheirPlainNames) {
  Module module;
  ASSERT_NE(module.module, nullptr) << ::GetLastError();
  for (const char* name : {"OutOfProcessExceptionEventCallback", "OutOfProcessExceptionEventSignatureCallback",
                           "OutOfProcessExceptionEventDebuggerLaunchCallback"}) {
    EXPECT_NE(::GetProcAddress(module.module, name), nullptr) << name;
  }
  // Never the owner: the signature callback has nothing to give, and no
  // debugger of its own is named.
  auto signature = reinterpret_cast<SignatureCallback>(reinterpret_cast<void*>(
      ::GetProcAddress(module.module, "OutOfProcessExceptionEventSignatureCallback")));
  auto debugger = reinterpret_cast<DebuggerCallback>(reinterpret_cast<void*>(
      ::GetProcAddress(module.module, "OutOfProcessExceptionEventDebuggerLaunchCallback")));
  StillThread thread;
  Information information(thread.thread.get());
  WCHAR text[8] = L"", value[8] = L"";
  DWORD n = 8, m = 8;
  EXPECT_NE(signature(nullptr, &information.info, 0, text, &n, value, &m), S_OK);
  // Both start as TRUE so that a callback which leaves its outputs untouched fails the checks
  // below.
  BOOL custom = TRUE, autolaunch = TRUE;
  EXPECT_EQ(debugger(nullptr, &information.info, &custom, text, &n, &autolaunch), S_OK);
  EXPECT_FALSE(custom);
  EXPECT_FALSE(autolaunch);
}

TEST(ExceptionModule, HandsTheFailureOverWholeWakesTheWatcherAndDeclines) {
  Module module;
  ASSERT_NE(module.callback, nullptr);
  Block b;
  StillThread thread;
  Information information(thread.thread.get());
  // Starts as TRUE, so the module has to write FALSE itself to decline.
  BOOL claimed = TRUE;
  const DWORD start = ::GetTickCount();
  Served served = CallWithWatcher(module, b, b.block, information.info, 10000, &claimed);
  // The limit is half the block's wait of 10000 ms: a module that missed the answer and sat out
  // its wait would fail here.
  EXPECT_LT(::GetTickCount() - start, 5000u) << "the answer ends the wait";
  EXPECT_FALSE(claimed);
  ASSERT_TRUE(served.woken);

  // What the watcher read when woken: the failure claimed by the failed
  // thread, pointing into the hand-over, which was whole by then.
  const UINT_PTR base = reinterpret_cast<UINT_PTR>(b.block);
  EXPECT_EQ(served.failure.claim, static_cast<long>(thread.id));
  EXPECT_EQ(served.failure.thread_id, thread.id);
  EXPECT_EQ(served.failure.code, kFastFail);
  EXPECT_EQ(served.failure.ready, 1);
  // The address is that of hand_over.pointers inside the block. It is meant to be read in the
  // failed process, which here is this one.
  EXPECT_EQ(served.failure.exception_pointers,
            base + offsetof(ZarnCrashBlock, hand_over) + offsetof(ZarnCrashBlockHandOver, pointers));
  // The sequence must be even and not zero at the wake: 2 passes, while 0 and 1 fail.
  EXPECT_TRUE(served.sequence != 0 && served.sequence % 2 == 0) << served.sequence;

  const ZarnCrashBlockHandOver& h = b.block->hand_over;
  EXPECT_EQ(h.code, kFastFail);
  EXPECT_EQ(h.thread_id, thread.id);
  EXPECT_EQ(h.exception_pointers, served.failure.exception_pointers);
  // The pair must lead to the copies inside the block. Pointers into the caller's information
  // would mean nothing to a reader of the failed process.
  EXPECT_EQ(h.pointers.ExceptionRecord, &h.record);
  EXPECT_EQ(h.pointers.ContextRecord, &h.context);
  EXPECT_EQ(h.record.ExceptionCode, kFastFail);
  EXPECT_EQ(h.record.ExceptionAddress, reinterpret_cast<PVOID>(0x401234));
  EXPECT_EQ(h.record.NumberParameters, 1u);
  EXPECT_EQ(h.record.ExceptionInformation[0], 2u);
  EXPECT_EQ(h.record.ExceptionRecord, nullptr) << "a chained record's address is not handed on";
  // Compares the whole structure and not just the registers set above, so a partial copy of the
  // context fails as well.
  EXPECT_EQ(std::memcmp(&h.context, &information.info.context, sizeof(CONTEXT)), 0);
  EXPECT_EQ(h.wait_ms, 10000u);
}

TEST(ExceptionModule, WaitsForTheAnswerNoLongerThanTheBlockSays) {
  Module module;
  Block b;
  // Nobody answers in this test, so the callback must return by itself after about 400 ms.
  b.block->hand_over.wait_ms = 400;
  StillThread thread;
  Information information(thread.thread.get());
  BOOL claimed = TRUE;
  WCHAR name[64] = L"";
  DWORD size = 64, count = 0;
  const DWORD start = ::GetTickCount();
  EXPECT_EQ(module.callback(b.block, &information.info, &claimed, name, &size, &count), S_OK);
  const DWORD waited = ::GetTickCount() - start;
  // The lower bound leaves 50 ms for the coarse steps of GetTickCount, and the upper one allows
  // for a busy machine.
  EXPECT_GE(waited, 350u);
  EXPECT_LT(waited, 5000u);
  EXPECT_FALSE(claimed);
  // No thread has waited on this event, so the signal is still there to take. A timeout of 0 tests
  // it without blocking.
  EXPECT_EQ(::WaitForSingleObject(b.request.get(), 0), WAIT_OBJECT_0) << "the watcher was woken";
}

// Each row spoils one thing the module must check; none gets a report, and
// the block is left as it was.
struct Refused {
  const char* name;
  // Changes the block, the information or the context pointer before the call. The context arrives
  // holding the block's address, and other_thread belongs to a different process.
  std::function<void(Block&, Information&, PVOID*, HANDLE other_thread)> spoil;
};

// Apart from its own change, a row keeps the valid setup of the hand-over test, so a refusal can
// be put down to that one change.
const Refused kRefused[] = {
    {"no_context", [](Block&, Information&, PVOID* context, HANDLE) { *context = nullptr; }},
    {"context_not_mapped", [](Block&, Information&, PVOID* context, HANDLE) {
       *context = reinterpret_cast<PVOID>(16);
     }},
    {"context_elsewhere_in_the_block", [](Block& b, Information&, PVOID* context, HANDLE) {
       *context = &b.block->failure;
     }},
    {"wrong_magic", [](Block& b, Information&, PVOID*, HANDLE) { b.block->header.magic ^= 1; }},
    {"earlier_layout", [](Block& b, Information&, PVOID*, HANDLE) { b.block->header.layout = 0; }},
    {"built_without_the_hand_over", [](Block& b, Information&, PVOID*, HANDLE) {
       // One byte less than a block that includes the hand-over, which pins the exact boundary of
       // the size check.
       b.block->header.size = ZARN_CRASH_BLOCK_SIZE_WITH_HAND_OVER - 1;
     }},
    {"owner_is_another_process", [](Block& b, Information&, PVOID*, HANDLE) {
       // Windows process ids are multiples of four, so the changed owner still looks like a real
       // id and has to be compared, not just checked for shape.
       b.block->header.process_id += 4;
     }},
    {"claimed_by_the_client", [](Block& b, Information&, PVOID*, HANDLE) { b.block->failure.claim = 1234; }},
    {"handed_to_the_watcher_already", [](Block& b, Information&, PVOID*, HANDLE) { b.block->failure.ready = 1; }},
    {"thread_of_another_process", [](Block&, Information& i, PVOID*, HANDLE other) { i.info.hThread = other; }},
    {"not_fatal", [](Block&, Information& i, PVOID*, HANDLE) { i.info.bIsFatal = FALSE; }},
    {"information_too_short", [](Block&, Information& i, PVOID*, HANDLE) {
       // The stated size ends right where the context begins, so the module may not read the
       // context even though the memory is there.
       i.info.dwSize = offsetof(ZarnWerExceptionInformation, context);
     }},
    {"events_not_handles", [](Block& b, Information&, PVOID*, HANDLE) {
       // The real events still exist but the block no longer names them, so the watcher thread has
       // nothing to wake it.
       b.block->failure.request = 0x7FFC;
       b.block->failure.fatal_answer = 0x7FF8;
     }},
};

class ExceptionModuleRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ExceptionModuleRefuses, MakesNoReportAndLeavesTheBlock) {
  Module module;
  ASSERT_NE(module.callback, nullptr);
  Block b;
  StillThread thread;
  Information information(thread.thread.get());
  // A thread of another process, started suspended.
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION other{};
  // CreateProcessW may write to its command line, so this has to be a writable array and not a
  // string literal.
  wchar_t command[] = L"cmd.exe /c exit";
  // Suspended, the process runs nothing and cannot exit by itself, so its thread handle stays that
  // of a live thread until the process is terminated at the end.
  ASSERT_TRUE(::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &other));
  UniqueKernelHandle other_process(other.hProcess), other_thread(other.hThread);

  PVOID context = b.block;
  GetParam().spoil(b, information, &context, other_thread.get());
  // Taken after the row's change and before the call, so any difference found later was made by
  // the call.
  ZarnCrashBlock before;
  std::memcpy(&before, b.block, sizeof(before));
  BOOL claimed = TRUE;
  // The watcher waits out the full 300 ms when the module rightly stays silent, so that is roughly
  // what a passing row costs.
  Served served = CallWithWatcher(module, b, context, information.info, 300, &claimed);
  EXPECT_FALSE(claimed);
  EXPECT_FALSE(served.woken);
  EXPECT_EQ(std::memcmp(&before, b.block, sizeof(before)), 0) << "the block changed";
  ::TerminateProcess(other_process.get(), 0);
}

// Uses the row's name as the test's name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ExceptionModuleRefuses, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace reporter

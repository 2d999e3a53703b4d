/*
 * Checks the ownership rules kept by the process-wide HandleVerifier, the OwnedHandle objects that
 * report to it, its hash and its lock. The verifier is reached through OwnedHandle, by direct
 * calls, and by slot number through the object behind its export. A broken rule ends the process
 * with a breakpoint, so such cases run in a death test's child and are judged by exit status. In a
 * case that must stop, the closing std::exit(0) is reached only when the stop did not come. The
 * verifier outlives each test, so a test run outside a child has to leave no record behind.
 */
#include "platform/handle_verifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "iat_hook.h"
#include "racing_calls.h"

namespace reporter {
namespace {

// Exit statuses are compared as int, so the unsigned status is cast: 0x80000003 becomes
// -2147483645.
const int kFatalStopStatus = static_cast<int>(0x80000003u);  // EXCEPTION_BREAKPOINT

// In a death test's child: end on a fatal stop as the program itself does.
void UseProgramFilter() { ::SetUnhandledExceptionFilter(TopLevelExceptionFilter); }

// Unnamed, manual-reset and not signalled. The caller owns the handle.
HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// The query fails for a value that names no open handle. It can't tell a closed handle from a new
// one given the same value, so ask before anything else is opened.
bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

// --- SuperFastHash ---------------------------------------------------------

TEST(SuperFastHash, PublishedAlgorithm) {
  // Rows with zero bytes give std::string their length, as a bare literal would end at the first
  // zero: the row for 0x44 would then hash one byte instead of four.
  const struct {
    std::string bytes;
    uint32_t hash;
  } rows[] = {{"", 0x0u},
              {"a", 0x115ea782u},
              {"ab", 0x516b8b44u},
              {"abc", 0xd2be198au},
              {"abcd", 0xdad8b8dbu},
              {"hello world", 0xa68c6882u},
              {"\x80", 0xf30533c4u},  // bytes above 0x7f count as signed in the tail
              {"\xff\xfe\xfd", 0x547a507eu},
              {std::string("D\0\0\0", 4), 0xf75f2c8bu},  // handle value 0x44
              {std::string("0\0\0\0", 4), 0xa22c62f3u},
              {"\xff\xff\xff\xff", 0x36266d6bu}};
  for (const auto& row : rows) {
    EXPECT_EQ(SuperFastHash(row.bytes.data(), static_cast<int>(row.bytes.size())), row.hash)
        << '"' << row.bytes << '"';
  }
  // A null pointer or a negative length gives 0, the same as empty input, even when the other
  // argument is usable.
  EXPECT_EQ(SuperFastHash(nullptr, 4), 0u);
  EXPECT_EQ(SuperFastHash("abcd", -1), 0u);
}

// --- the process-wide verifier and its export --------------------------------

TEST(HandleVerifierDeathTest, ExportIsEmptyUntilFirstUse) {
  // On Windows the child is a fresh run of the test program for this one test, so no earlier test
  // has made the verifier. Status 1 means it existed too early, 2 that the export and Current()
  // disagree.
  EXPECT_EXIT(
      {
        if (GetHandleVerifier() != nullptr) std::exit(1);
        HandleVerifier* made = HandleVerifier::Current();
        std::exit(made && GetHandleVerifier() == made && HandleVerifier::Current() == made ? 0
                                                                                           : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HandleVerifier, MainModuleExportNamesTheSameVerifier) {
  // Current() has to come first: the export gives null until the verifier has been made.
  HandleVerifier* current = HandleVerifier::Current();
  ASSERT_NE(current, nullptr);
  using Getter = HandleVerifier* (*)();
  auto getter = reinterpret_cast<Getter>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(nullptr), "GetHandleVerifier")));
  ASSERT_NE(getter, nullptr);
  EXPECT_EQ(getter(), current);
  EXPECT_EQ(GetHandleVerifier(), current);
}

// Another module sees only the object behind the export and calls its
// operations by slot number.
struct Slots {
  using Close = bool(__attribute__((thiscall)) *)(void*, HANDLE);
  using Track = void(__attribute__((thiscall)) *)(void*, HANDLE, const void*, const void*,
                                                 const void*);
  using Stop = void(__attribute__((thiscall)) *)(void*);
  using Note = void(__attribute__((thiscall)) *)(void*, HANDLE);

  // The first pointer in a C++ object with virtual functions leads to its table, so the object
  // must be non-null and alive. Moving a virtual function in the class shifts these slots and
  // breaks callers that go by number.
  explicit Slots(void* object) : self(object), table(*static_cast<void***>(object)) {}
  bool CloseTracked(HANDLE h) { return reinterpret_cast<Close>(table[0])(self, h); }
  void Begin(HANDLE h, const void* owner) {
    reinterpret_cast<Track>(table[1])(self, h, owner, nullptr, nullptr);
  }
  void End(HANDLE h, const void* owner) {
    reinterpret_cast<Track>(table[2])(self, h, owner, nullptr, nullptr);
  }
  void StopVerifying() { reinterpret_cast<Stop>(table[3])(self); }
  void NoteClosing(HANDLE h) { reinterpret_cast<Note>(table[4])(self, h); }

  void* self;
  void** table;
};

// Returned as void* so that the caller can rely on nothing but the object's layout. Null until
// Current() has run once.
void* ExportedVerifier() {
  using Getter = void* (*)();
  auto getter = reinterpret_cast<Getter>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(nullptr), "GetHandleVerifier")));
  return getter ? getter() : nullptr;
}

TEST(HandleVerifier, SlotsInTheirContractOrder) {
  HandleVerifier::Current();
  void* object = ExportedVerifier();
  ASSERT_NE(object, nullptr);
  Slots slots(object);
  int owner = 0;
  HANDLE h = NewEvent();
  slots.Begin(h, &owner);
  slots.NoteClosing(NewEvent());  // an untracked handle passes
  slots.End(h, &owner);
  EXPECT_TRUE(slots.CloseTracked(h));
  EXPECT_FALSE(IsOpen(h));
  // The record went with End: the same value may be taken again.
  slots.Begin(h, &owner);
  // Leaves no record of h in the shared verifier. The system may hand the value out again, and a
  // later test taking it would count as a second owner.
  slots.End(h, &owner);
}

TEST(HandleVerifierDeathTest, SlotThreeStopsVerifying) {
  // Stopping comes before the broken rules: a second taking, an end without a beginning and a
  // close of a tracked handle would each end the child otherwise. CloseTracked must still really
  // close the handle.
  EXPECT_EXIT(
      {
        UseProgramFilter();
        HandleVerifier::Current();
        Slots slots(ExportedVerifier());
        slots.StopVerifying();
        int a = 0;
        int b = 0;
        HANDLE h = NewEvent();
        slots.Begin(h, &a);
        slots.Begin(h, &b);                      // taken twice
        slots.End(reinterpret_cast<HANDLE>(0x7770), &a);  // never taken
        slots.NoteClosing(h);
        std::exit(slots.CloseTracked(h) && !IsOpen(h) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- OwnedHandle ---------------------------------------------------------

TEST(OwnedHandle, FailedCreateFileKeepsItsErrorAndRecordsNothing) {
  ::SetLastError(0);
  OwnedHandle file;
  // CreateFileW gives INVALID_HANDLE_VALUE and sets the error before Take runs, so Take must leave
  // that error for the caller to read.
  file.Take(::CreateFileW(L"C:\\no\\such\\folder\\file.txt", GENERIC_WRITE, 0, nullptr,
                          CREATE_ALWAYS, 0, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(file.valid());
  // Nothing was recorded for INVALID_HANDLE_VALUE, so another owner may take it.
  OwnedHandle other(INVALID_HANDLE_VALUE);
  OwnedHandle null_handle(nullptr);
  EXPECT_FALSE(other.valid());
  EXPECT_FALSE(null_handle.valid());
}

TEST(OwnedHandle, TakingAndGivingUpKeepTheLastError) {
  // The event is made before the marker error is set, as CreateEventW may change the last error
  // itself.
  HANDLE h = NewEvent();
  ::SetLastError(1234);
  OwnedHandle owner;
  owner.Take(h);
  EXPECT_EQ(::GetLastError(), 1234u);
  EXPECT_EQ(owner.get(), h);
  ::SetLastError(4321);
  owner.Close();
  // Read before IsOpen, whose failing query on the closed handle sets an error of its own.
  EXPECT_EQ(::GetLastError(), 4321u);
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(IsOpen(h));
}

TEST(OwnedHandle, TakingAgainGivesUpTheFirstHandle) {
  HANDLE first = NewEvent();
  HANDLE second = NewEvent();
  {
    OwnedHandle owner(first);
    owner.Take(second);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
  }
  EXPECT_FALSE(IsOpen(second));
}

TEST(OwnedHandle, TakingTheHeldHandleAgainKeepsItOpen) {
  HANDLE h = NewEvent();
  {
    OwnedHandle owner(h);
    // Closing the old handle without comparing would leave the owner with a dead value, and
    // tracking it a second time would count as taking it twice.
    owner.Take(h);
    EXPECT_TRUE(IsOpen(h));
    EXPECT_EQ(owner.get(), h);
  }
  EXPECT_FALSE(IsOpen(h));
}

// Rule-abiding uses run in a child process, so a wrong stop fails the one
// test instead of ending the whole run.
int TakeAReusedValue() {
  UseProgramFilter();
  HANDLE value = nullptr;
  {
    // The end of this block closes the event and drops its record, so the value is free in both
    // senses before it is looked for again.
    OwnedHandle first(NewEvent());
    value = first.get();
  }
  // The system hands out a freed value again; take until it does.
  std::vector<HANDLE> extra;
  // Handles with other values stay open in extra, so the system can't offer them again and has to
  // move on. Not meeting the value in 64 tries is no failure, as the part below needs no reuse.
  bool reused = false;
  for (int i = 0; i < 64 && !reused; ++i) {
    HANDLE h = NewEvent();
    if (h == value) {
      OwnedHandle second(h);
      reused = true;
    } else {
      extra.push_back(h);
    }
  }
  for (HANDLE h : extra) ::CloseHandle(h);
  // And by value alone, without relying on the system.
  HandleVerifier* verifier = HandleVerifier::Current();
  int a = 0;
  int b = 0;
  // Serves only as a key for the records; no handle is opened or closed here.
  HANDLE fake = reinterpret_cast<HANDLE>(0x5550);
  verifier->BeginTracking(fake, &a, nullptr, nullptr);
  verifier->EndTracking(fake, &a, nullptr, nullptr);
  verifier->BeginTracking(fake, &b, nullptr, nullptr);
  verifier->EndTracking(fake, &b, nullptr, nullptr);
  return 0;
}

TEST(OwnedHandleDeathTest, ReusedHandleValueIsAccepted) {
  EXPECT_EXIT(std::exit(TakeAReusedValue()), ::testing::ExitedWithCode(0), "");
}

int TakeFromManyThreads() {
  UseProgramFilter();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      // Values freed by one thread go straight to others. A record must be gone before its handle
      // closes, or a thread given the same value would look like a second owner. That is 8 * 300 *
      // 2 = 4800 takings.
      for (int i = 0; i < 300; ++i) {
        OwnedHandle owner(NewEvent());
        OwnedHandle second(NewEvent());
        owner.Close();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return 0;
}

TEST(OwnedHandleDeathTest, ManyThreadsTakeAndGiveUp) {
  EXPECT_EXIT(std::exit(TakeFromManyThreads()), ::testing::ExitedWithCode(0), "");
}

// --- broken rules ------------------------------------------------------------

TEST(HandleVerifierDeathTest, SameHandleTakenByTwoOwners) {
  // The constructor of b must stop. std::exit doesn't destroy local objects, so no later close by
  // a or b can cause the status seen here.
  EXPECT_EXIT(
      {
        UseProgramFilter();
        HANDLE h = NewEvent();
        OwnedHandle a(h);
        OwnedHandle b(h);
        std::exit(0);
      },
      ::testing::ExitedWithCode(kFatalStopStatus), "");
}

TEST(HandleVerifierDeathTest, EndTrackingOfAHandleNeverTaken) {
  EXPECT_EXIT(
      {
        UseProgramFilter();
        int owner = 0;
        HandleVerifier::Current()->EndTracking(NewEvent(), &owner, nullptr, nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(kFatalStopStatus), "");
}

TEST(HandleVerifierDeathTest, EndTrackingByAnotherOwner) {
  // A record belongs to the address given when tracking began, here that of a, so the address of
  // another object can't end it.
  EXPECT_EXIT(
      {
        UseProgramFilter();
        int other = 0;
        OwnedHandle a(NewEvent());
        HandleVerifier::Current()->EndTracking(a.get(), &other, nullptr, nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(kFatalStopStatus), "");
}

TEST(HandleVerifierDeathTest, NoteClosingOfATrackedHandle) {
  EXPECT_EXIT(
      {
        UseProgramFilter();
        OwnedHandle a(NewEvent());
        HandleVerifier::Current()->NoteHandleClosing(a.get());
        std::exit(0);
      },
      ::testing::ExitedWithCode(kFatalStopStatus), "");
}

// A hook on the program's CloseHandle that reports every close, as a module
// watching all closes would.
int g_noted_closes = 0;
// Asks the export rather than Current(), so that a close never creates the verifier. The note goes
// out before the real close, while the value still belongs to this handle.
BOOL WINAPI NotingCloseHandle(HANDLE handle) {
  if (HandleVerifier* verifier = GetHandleVerifier()) {
    ++g_noted_closes;
    verifier->NoteHandleClosing(handle);
  }
  return test::CallOriginal<decltype(&NotingCloseHandle)>("CloseHandle")(handle);
}

bool HookCloseHandle() {
  return test::HookImport("kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&NotingCloseHandle));
}

// The owner's close goes through the hooked import, so the verifier is told of a handle it is
// closing itself. The counter shows that the hook ran; without it the test would also pass with no
// hook in place.
TEST(HandleVerifierDeathTest, NoteFromInsideCloseTrackedHandlePasses) {
  EXPECT_EXIT(
      {
        UseProgramFilter();
        HandleVerifier::Current();
        if (!HookCloseHandle()) std::exit(3);
        HANDLE h = NewEvent();
        {
          OwnedHandle a(h);
        }
        std::exit(g_noted_closes >= 1 && !IsOpen(h) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HandleVerifierDeathTest, CloseBehindTheOwnersBack) {
  EXPECT_EXIT(
      {
        UseProgramFilter();
        HandleVerifier::Current();
        if (!HookCloseHandle()) std::exit(3);
        OwnedHandle a(NewEvent());
        ::CloseHandle(a.get());
        std::exit(0);
      },
      ::testing::ExitedWithCode(kFatalStopStatus), "");
}

// The stopping frame holds a copy of the offending record. A vectored
// handler sees the breakpoint first and looks for the copy above the stack
// pointer of the stopped thread.
uintptr_t g_expected_owner = 0;
// Both differ from 0 and from the breakpoint status, so a child that never reached the handler
// can't be taken for either.
const UINT kRecordFound = 0x5AFE;
const UINT kRecordMissing = 0x0BAD;

uintptr_t StackPointer(const CONTEXT& context) {
#ifdef _WIN64
  return context.Rsp;
#else
  return context.Esp;
#endif
}

// A breakpoint ends the process here, so the program's own filter isn't needed in these children.
// Other exceptions go on to the next handler.
LONG CALLBACK FindRecordCopy(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const auto* p = reinterpret_cast<const char*>(StackPointer(*info->ContextRecord));
  MEMORY_BASIC_INFORMATION region = {};
  // The region's end bounds the scan, less one record so that the last copy read still fits. The
  // loop's own limit is 2048 slots: 16 KB in a 64-bit build, 8 KB in a 32-bit one.
  if (!::VirtualQuery(p, &region, sizeof(region))) ::ExitProcess(kRecordMissing);
  const char* end = static_cast<const char*>(region.BaseAddress) + region.RegionSize -
                    sizeof(HandleRecord);
  const uint32_t thread = ::GetCurrentThreadId();
  // The copy lies at an address-aligned slot, with fields as wide as the build's.
  for (int i = 0; i < 2048 && p < end; ++i, p += sizeof(void*)) {
    HandleRecord copy;
    std::memcpy(&copy, p, sizeof(copy));
    // The owner's address may also lie on the stack as a plain pointer, so the caller, site and
    // thread beside it must fit too.
    if (copy.owner == g_expected_owner && copy.caller != 0 && copy.site != 0 &&
        copy.thread == thread) {
      ::ExitProcess(kRecordFound);
    }
  }
  ::ExitProcess(kRecordMissing);
}

TEST(HandleVerifierDeathTest, StopKeepsACopyOfTheOffendingRecord) {
  // The copy to find is the record already held, so the owner expected is first and not second.
  // Its address must be set before the line that stops.
  EXPECT_EXIT(
      {
        ::AddVectoredExceptionHandler(1, FindRecordCopy);
        HANDLE h = NewEvent();
        OwnedHandle first(h);
        g_expected_owner = reinterpret_cast<uintptr_t>(&first);
        OwnedHandle second(h);
        std::exit(0);
      },
      ::testing::ExitedWithCode(kRecordFound), "");
  // With a wrong owner the copy still names the true one, first, not the address passed in.
  EXPECT_EXIT(
      {
        ::AddVectoredExceptionHandler(1, FindRecordCopy);
        int other = 0;
        OwnedHandle first(NewEvent());
        g_expected_owner = reinterpret_cast<uintptr_t>(&first);
        HandleVerifier::Current()->EndTracking(first.get(), &other, nullptr, nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(kRecordFound), "");
}

// --- the lock ----------------------------------------------------------------

// Exit status 0 when racing first users all got one recursive section.
int RaceForTheLock() {
  // Status 1 means the racing calls got different sections; 2 means the section can't be entered
  // twice by one thread or a later call gave another one.
  const std::vector<CRITICAL_SECTION*> seen = test::RaceCalls(16, [] { return VerifierLock(); });
  if (!test::AllTheSame(seen)) return 1;
  // Recursive: the owning thread may enter again.
  ::EnterCriticalSection(seen[0]);
  bool again = ::TryEnterCriticalSection(seen[0]) != 0;
  // Each successful entry needs its own leave, or the section would stay owned.
  if (again) ::LeaveCriticalSection(seen[0]);
  ::LeaveCriticalSection(seen[0]);
  return again && VerifierLock() == seen[0] ? 0 : 2;
}

TEST(VerifierLockDeathTest, RacingFirstUsersShareOneSection) {
  EXPECT_EXIT(std::exit(RaceForTheLock()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace reporter

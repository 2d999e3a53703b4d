// What the hang watch reads of a crash block and the record it makes; the
// watch itself (the hung thread found, one report per hang) runs end to end
// in tests/e2e/test_unseen_failures.py.
#include "watcher/hang_watch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "crash_block_fixture.h"
#include "watcher/crash_block_reader.h"
#include "zarn_crash_client.h"

namespace reporter {
namespace {

// A block with its hang section filled in, as the watcher would find it. The values differ from
// one another so that swapped fields show, and the whole block is cleared before the header is
// written.
struct WatchingBlock {
  WatchingBlock() {
    std::memset(&block, 0, sizeof(block));
    WriteOwnHeader(&block);
    block.hang.thread_id = 4321;
    block.hang.hang_ms = 750;
    block.hang.heartbeat = 17;
    block.hang.reports = 2;
    // Never read by the state's reader: the watcher writes these.
    block.hang.record.ExceptionCode = 0xDEADBEEF;
  }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(&block); }
  ZarnCrashBlock block;
};

// The state starts zeroed and the block's record does not, so an exception code still at 0
// afterwards shows that the read stopped before the record.
TEST(HangWatchState, ReadsTheWatchedThreadHangTimeAndHeartbeat) {
  WatchingBlock own;
  ZarnCrashBlockHangWatch state{};
  ASSERT_TRUE(ReadBlockHangState(::GetCurrentProcess(), own.address(), ::GetCurrentProcessId(), &state));
  EXPECT_EQ(state.thread_id, 4321u);
  EXPECT_EQ(state.hang_ms, 750u);
  EXPECT_EQ(state.heartbeat, 17);
  EXPECT_EQ(state.reports, 2);
  EXPECT_EQ(state.record.ExceptionCode, 0u) << "only the first words are read";
}

// The first row is one byte short of holding the hang section. The second block is large enough
// for the failure reader yet must be refused here, since each section has its own least size.
TEST(HangWatchState, RefusesABlockThatDoesNotHoldTheSection) {
  const struct {
    const char* name;
    std::function<void(WatchingBlock&)> spoil;
  } rows[] = {
      {"built before the hang watch",
       [](WatchingBlock& b) { b.block.header.size = ZARN_CRASH_BLOCK_SIZE_WITH_HANG - 1; }},
      {"only the failure section", [](WatchingBlock& b) { b.block.header.size = ZARN_CRASH_BLOCK_SIZE_WITH_FAILURE; }},
      {"another process's block", [](WatchingBlock& b) { b.block.header.process_id += 4; }},
      {"wrong magic", [](WatchingBlock& b) { b.block.header.magic = 0; }},
  };
  for (const auto& row : rows) {
    WatchingBlock own;
    row.spoil(own);
    ZarnCrashBlockHangWatch state{};
    // A marker no block here holds: if it survives the call, a refused read has left the caller's
    // state alone.
    state.thread_id = 99;
    EXPECT_FALSE(ReadBlockHangState(::GetCurrentProcess(), own.address(), ::GetCurrentProcessId(), &state))
        << row.name;
    EXPECT_EQ(state.thread_id, 99u) << row.name << ": nothing is handed back";
  }
  ZarnCrashBlockHangWatch state{};
  EXPECT_FALSE(ReadBlockHangState(::GetCurrentProcess(), 0, ::GetCurrentProcessId(), &state));
  // Not null, but in the lowest part of the address space, which Windows does not normally map, so
  // the read has to fail and not just a null check.
  EXPECT_FALSE(ReadBlockHangState(::GetCurrentProcess(), 16, ::GetCurrentProcessId(), &state));
}

// The instruction pointer has a different name and width in each build, hence the two branches.
// The 64-bit value, 0x140001234, needs more than 32 bits, so an address cut short on the way would
// be noticed.
TEST(HangRecord, IsTheHangCodeAtTheThreadsInstructionWithTheHangTime) {
  CONTEXT context{};
#ifdef _WIN64
  context.Rip = 0x140001234;
#else
  context.Eip = 0x401234;
#endif
  const EXCEPTION_RECORD record = HangRecord(context, 500);
  EXPECT_EQ(record.ExceptionCode, ZARN_CRASH_CLIENT_HANG_CODE);
  EXPECT_EQ(record.ExceptionFlags, 0u) << "the process goes on";
#ifdef _WIN64
  EXPECT_EQ(record.ExceptionAddress, reinterpret_cast<PVOID>(0x140001234));
#else
  EXPECT_EQ(record.ExceptionAddress, reinterpret_cast<PVOID>(0x401234));
#endif
  // Asserted, not just expected, because the next line reads the first parameter and means
  // something only if there is one.
  ASSERT_EQ(record.NumberParameters, 1u);
  EXPECT_EQ(record.ExceptionInformation[0], 500u);
  EXPECT_EQ(record.ExceptionRecord, nullptr);
}

}  // namespace
}  // namespace reporter

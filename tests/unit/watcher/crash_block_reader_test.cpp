/*
 * Checks the reading and writing of a crash block through a process handle, with this process
 * standing in for the watched one. The tests build a sound block in their own memory, spoil one
 * thing about it or about the question asked, and see whether the reader refuses. Because the
 * block is local, a write made through the handle can be checked directly in its fields. The last
 * test covers when a hand-over may be relied on.
 */
#include "watcher/crash_block_reader.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "crash_block_fixture.h"

namespace reporter {
namespace {

// A block as the client makes one, in this process.
struct OwnBlock {
  // Clears the block first, then writes the header, so that a row spoiling one header field starts
  // from a block that is otherwise sound. The failure values are distinct, so a field read from
  // the wrong offset shows.
  OwnBlock() {
    std::memset(&block, 0, sizeof(block));
    WriteOwnHeader(&block);
    block.failure.thread_id = 1234;
    block.failure.exception_pointers = 0x1122334455667788ull;
    block.failure.code = 0xC0000005u;
    block.failure.ready = 1;
  }
  // Goes through uintptr_t so that a 32-bit address is widened with zeros to the 64 bits the
  // reader takes. The address holds only while this object lives and stays in place.
  uint64_t address() const { return reinterpret_cast<uintptr_t>(&block); }
  ZarnCrashBlock block;
};

TEST(CrashBlockReader, ReadsTheFailureSectionOfASoundBlock) {
  OwnBlock own;
  ZarnCrashBlockFailure failure{};
  ASSERT_TRUE(ReadBlockFailure(::GetCurrentProcess(), own.address(), ::GetCurrentProcessId(), &failure));
  EXPECT_EQ(failure.thread_id, 1234u);
  EXPECT_EQ(failure.exception_pointers, 0x1122334455667788ull);
  EXPECT_EQ(failure.code, 0xC0000005u);
  EXPECT_EQ(failure.ready, 1);
}

// A row either damages the block or leaves it sound and asks for the wrong owner; a refusal then
// has one cause only.
struct Spoiled {
  const char* name;
  std::function<void(OwnBlock&)> spoil;
  uint32_t owner_delta;  // added to this process's id as the owner asked for
};

// The size row sits one byte under ZARN_CRASH_BLOCK_SIZE_WITH_FAILURE, so a check that is off by
// one would let it through. In the last row the block stays whole and only the id asked for
// differs, by 4.
TEST(CrashBlockReader, RefusesABlockWhoseHeaderDoesNotCheckOut) {
  const Spoiled rows[] = {
      {"wrong magic", [](OwnBlock& b) { b.block.header.magic ^= 1; }, 0},
      {"layout 0", [](OwnBlock& b) { b.block.header.layout = 0; }, 0},
      {"size short of the section",
       [](OwnBlock& b) { b.block.header.size = ZARN_CRASH_BLOCK_SIZE_WITH_FAILURE - 1; }, 0},
      {"size of the header alone", [](OwnBlock& b) { b.block.header.size = sizeof(ZarnCrashBlockHeader); }, 0},
      {"another process's block", [](OwnBlock& b) { b.block.header.process_id += 4; }, 0},
      {"asked for another owner", [](OwnBlock&) {}, 4},
  };
  for (const Spoiled& row : rows) {
    // A fresh block for each row keeps one row's damage out of the next.
    OwnBlock own;
    row.spoil(own);
    ZarnCrashBlockFailure failure{};
    EXPECT_FALSE(
        ReadBlockFailure(::GetCurrentProcess(), own.address(), ::GetCurrentProcessId() + row.owner_delta, &failure))
        << row.name;
  }
}

// Windows refuses to read memory that is reserved and not committed; Wine
// reads it (tests/wine-gaps.md), so a block cut short by the end of its
// memory is told apart only where the system refuses.
bool ReservedMemoryReads(const void* reserved) {
  char probe[4];
  SIZE_T read = 0;
  return ::ReadProcessMemory(::GetCurrentProcess(), reserved, probe, sizeof(probe), &read) != FALSE;
}

// Covers addresses where the read itself must fail, or must not be tried, as opposed to readable
// memory with a bad header.
TEST(CrashBlockReader, RefusesAddressesThatHoldNoBlock) {
  void* reserved = ::VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);
  // A block whose header ends the committed memory: the section is past it.
  // Two pages reserved, the first committed: the second cannot be read.
  auto* page = static_cast<unsigned char*>(::VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(page, nullptr);
  ASSERT_NE(::VirtualAlloc(page, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
  // Placed so that its last byte is the last committed one. The header checks out in full, even
  // claiming the whole block's size, so only the read of the section behind it can fail.
  auto* header = reinterpret_cast<ZarnCrashBlockHeader*>(page + 4096 - sizeof(ZarnCrashBlockHeader));
  header->magic = ZARN_CRASH_BLOCK_MAGIC;
  header->size = sizeof(ZarnCrashBlock);
  header->layout = ZARN_CRASH_BLOCK_LAYOUT;
  header->process_id = ::GetCurrentProcessId();
  const struct {
    const char* name;
    uint64_t address;
  } rows[] = {
      {"null", 0},
      {"reserved, not committed", reinterpret_cast<uintptr_t>(reserved)},
      {"a header at the end of its memory", reinterpret_cast<uintptr_t>(header)},
      {"wider than this build", sizeof(void*) == 4 ? 0x100000000ull : ~0ull},
  };
  // Probes the first byte of the second page, which stays reserved. If that can be read, the rows
  // that count on a refusal are skipped, while the null and too-wide addresses are still checked.
  const bool reserved_reads = ReservedMemoryReads(page + 4096);
  for (const auto& row : rows) {
    if (reserved_reads && std::strcmp(row.name, "null") != 0 && std::strstr(row.name, "wider") == nullptr) {
      continue;  // the known Wine gap above
    }
    ZarnCrashBlockFailure failure{};
    EXPECT_FALSE(ReadBlockFailure(::GetCurrentProcess(), row.address, ::GetCurrentProcessId(), &failure)) << row.name;
  }
  ::VirtualFree(page, 0, MEM_RELEASE);
  ::VirtualFree(reserved, 0, MEM_RELEASE);
}

// The neighbouring code field is checked after the write to show that only the word asked for has
// changed.
TEST(CrashBlockReader, WritesOneWordOfTheFailureSectionAndNothingPastIt) {
  OwnBlock own;
  EXPECT_TRUE(WriteBlockFailureWord(::GetCurrentProcess(), own.address(),
                                    offsetof(ZarnCrashBlockFailure, fatal_answer_value), ZARN_CRASH_ANSWER_DUMPED));
  EXPECT_EQ(own.block.failure.fatal_answer_value, ZARN_CRASH_ANSWER_DUMPED);
  EXPECT_EQ(own.block.failure.code, 0xC0000005u);
  // The offset lies inside the section but only two bytes before its end, so the word would run
  // over it. An offset check that ignores the word's own length would miss this.
  EXPECT_FALSE(WriteBlockFailureWord(::GetCurrentProcess(), own.address(), sizeof(ZarnCrashBlockFailure) - 2, 7));
  EXPECT_FALSE(WriteBlockFailureWord(::GetCurrentProcess(), 0, 0, 7));
}

// Sequence 3 stands for a write under way and 4 for a finished one, while 0 is refused although it
// is even. The sequence matters only when the pointers lie inside the block's hand-over: the last
// row keeps 3 but points elsewhere, and counts as whole.
TEST(CrashBlockReader, AHandOverCountsOnlyOnceItIsWhole) {
  OwnBlock own;
  const uint64_t into_hand_over = own.address() + offsetof(ZarnCrashBlock, hand_over) +
                                  offsetof(ZarnCrashBlockHandOver, pointers);
  const struct {
    const char* name;
    long sequence;
    uint64_t pointers;
    bool whole;
  } rows[] = {
      {"never written", 0, into_hand_over, false},
      {"being written", 3, into_hand_over, false},
      {"whole", 4, into_hand_over, true},
      {"the client's own pointers", 3, 0x1122334455667788ull, true},
  };
  for (const auto& row : rows) {
    // The block is shared by all rows; only the sequence changes between them, so it must be set
    // before each question.
    own.block.hand_over.sequence = row.sequence;
    EXPECT_EQ(HandOverWhole(::GetCurrentProcess(), own.address(), row.pointers), row.whole) << row.name;
  }
}

}  // namespace
}  // namespace reporter

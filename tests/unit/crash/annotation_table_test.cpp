/*
 * Builds a crash block in this process's own memory, fills it by the client's steps, and checks
 * what ReadAnnotationTable and ReadChosenReportId get out of it by process handle, process id and
 * address. TestBlock owns the block: Add and Set write to it, the tests then spoil or half-finish
 * fields directly, and Read copies the table out again. What ties writer and reader together is
 * the sequence of a slot: it is odd while a value is being written, and half of it, taken modulo
 * 2, is the index of the published value.
 */
#include "crash/annotation_table.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crash_block_fixture.h"
#include "zarn_crash_block.h"

namespace reporter {
namespace {

// A block laid out as the client lays it out, in this process, read back
// through ReadProcessMemory of this process.
struct TestBlock {
  TestBlock() : block(new ZarnCrashBlock()) {
    // The clearing has to come before the header, or it would wipe it. Zeroes give a count of 0
    // and leave the sequences at 0, which is even, so no write is under way.
    std::memset(block.get(), 0, sizeof(*block));
    WriteOwnHeader(block.get());
  }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(block.get()); }
  ZarnCrashBlockAnnotation& slot(int i) { return block->annotations.slots[i]; }

  // The writer's steps, as the client takes them: the key once, then each
  // value into the unpublished half and published by the sequence.
  void Add(const std::string& key, const std::string& value) {
    // The count is the index of the next free slot until it is raised at the end, when key and
    // value are in place. Callers keep within the number of slots and the key and value sizes, as
    // nothing here checks them.
    ZarnCrashBlockAnnotation& s = slot(block->annotations.count);
    std::memcpy(s.key, key.data(), key.size());
    s.key_length = static_cast<zcb_u32>(key.size());
    Set(s, value);
    ++block->annotations.count;
  }
  static void Set(ZarnCrashBlockAnnotation& s, const std::string& value, bool cut = false) {
    const LONG sequence = s.sequence;
    ::InterlockedExchange(&s.sequence, sequence + 1);
    // At sequence 0 this picks (0 + 1) & 1 = 1, at sequence 2 it picks 0, so writes alternate and
    // the half being filled is not the one that is published.
    ZarnCrashBlockAnnotationValue& v = s.values[(static_cast<uint32_t>(sequence) / 2 + 1) & 1];
    v.present = 1;
    v.cut = cut;
    v.length = static_cast<zcb_u32>(value.size());
    std::memcpy(v.bytes, value.data(), value.size());
    ::InterlockedExchange(&s.sequence, sequence + 2);
  }
  std::vector<Annotation> Read(bool* ok = nullptr) const {
    std::vector<Annotation> out;
    const bool read = ReadAnnotationTable(::GetCurrentProcess(), ::GetCurrentProcessId(), address(), &out);
    if (ok) *ok = read;
    return out;
  }
  std::unique_ptr<ZarnCrashBlock> block;
};

TEST(ReadAnnotationTable, ReadsEveryKeyThatIsSetInSlotOrder) {
  TestBlock t;
  t.Add("channel", "beta");
  t.Add("gpu", "\xC3\x86r\xC3\xB8");
  t.Add("empty", "");
  // The second write of a slot takes its sequence from 2 to 4 and goes into values[0]. The first
  // value still lies in values[1], so the reader has to go by the sequence to find the newer one.
  TestBlock::Set(t.slot(0), "dev");
  TestBlock::Set(t.slot(1), std::string(ZARN_CRASH_ANNOTATION_VALUE_MAX, 'v'), true);
  bool ok = false;
  const std::vector<Annotation> read = t.Read(&ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].key, "channel");
  EXPECT_EQ(read[0].value, "dev");
  EXPECT_FALSE(read[0].cut);
  EXPECT_EQ(read[1].value, std::string(ZARN_CRASH_ANNOTATION_VALUE_MAX, 'v'));
  EXPECT_TRUE(read[1].cut);
  EXPECT_EQ(read[2].key, "empty");
  // A value of length 0 that is present still counts as a key that is set, unlike a removed one.
  EXPECT_EQ(read[2].value, "");
}

TEST(ReadAnnotationTable, LeavesOutARemovedKey) {
  TestBlock t;
  t.Add("gone", "x");
  t.Add("kept", "y");
  const LONG sequence = t.slot(0).sequence;
  // A removal is a write too: the unpublished half is marked as not present, and moving the
  // sequence on by two publishes it.
  t.slot(0).values[(static_cast<uint32_t>(sequence) / 2 + 1) & 1].present = 0;
  t.slot(0).sequence = sequence + 2;
  const std::vector<Annotation> read = t.Read();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].key, "kept");
}

TEST(ReadAnnotationTable, RefusesABlockThatIsNotTheOwnersOrNotWhole) {
  struct Case {
    const char* name;
    void (*spoil)(ZarnCrashBlock*);
  };
  const Case cases[] = {
      {"magic", [](ZarnCrashBlock* b) { b->header.magic ^= 1; }},
      {"layout", [](ZarnCrashBlock* b) { b->header.layout += 1; }},
      {"size short of the table", [](ZarnCrashBlock* b) { b->header.size = ZARN_CRASH_BLOCK_SIZE_WITH_HANG; }},
      {"another owner", [](ZarnCrashBlock* b) { b->header.process_id += 4; }},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh block, so the one spoiled field is the only ground for refusal.
    TestBlock t;
    t.Add("channel", "beta");
    c.spoil(t.block.get());
    bool ok = true;
    EXPECT_TRUE(t.Read(&ok).empty()) << c.name;
    EXPECT_FALSE(ok) << c.name;
  }
  std::vector<Annotation> out;
  EXPECT_FALSE(ReadAnnotationTable(::GetCurrentProcess(), ::GetCurrentProcessId(), 0, &out));
  // So close to the top of the address range that adding more than 8 bytes wraps round to low
  // addresses.
  EXPECT_FALSE(ReadAnnotationTable(::GetCurrentProcess(), ::GetCurrentProcessId(), UINT64_MAX - 8, &out));
}

TEST(ReadAnnotationTable, LeavesOutSlotsThatAreNotWellFormed) {
  TestBlock t;
  t.Add("a", "1");
  t.Add("b", "2");
  t.Add("c", "3");
  t.Add("d", "4");
  t.slot(0).key_length = 0;
  t.slot(1).key_length = ZARN_CRASH_ANNOTATION_KEY_MAX + 1;
  // Both halves are spoiled, so it does not matter which one is published.
  for (ZarnCrashBlockAnnotationValue& v : t.slot(2).values) v.length = ZARN_CRASH_ANNOTATION_VALUE_MAX + 1;
  const std::vector<Annotation> read = t.Read();
  ASSERT_EQ(read.size(), 1u);
  // A bad slot is skipped and does not end the table: the fourth is still found behind three of
  // them.
  EXPECT_EQ(read[0].key, "d");
}

TEST(ReadAnnotationTable, ACountPastTheTableReadsTheTableOnly) {
  TestBlock t;
  for (unsigned i = 0; i < ZARN_CRASH_ANNOTATION_SLOTS; ++i) t.Add("k" + std::to_string(i), "v");
  t.block->annotations.count = 0x7FFFFFFF;
  EXPECT_EQ(t.Read().size(), ZARN_CRASH_ANNOTATION_SLOTS);
  // A negative count is not taken for an empty table either.
  t.block->annotations.count = -5;
  EXPECT_EQ(t.Read().size(), ZARN_CRASH_ANNOTATION_SLOTS);
}

TEST(ReadAnnotationTable, AWriterStoppedHalfWayLeavesThePublishedValueWhole) {
  TestBlock t;
  t.Add("hot", "old");
  // Taken and half written, never published (a writer that died there).
  ZarnCrashBlockAnnotation& s = t.slot(0);
  const LONG sequence = s.sequence;
  // The sequence is now 3, and 3 / 2 = 1 still points to values[1], which holds "old"; the torn
  // bytes go into values[0].
  s.sequence = sequence + 1;
  std::memcpy(s.values[(static_cast<uint32_t>(sequence) / 2 + 1) & 1].bytes, "ne", 2);
  const std::vector<Annotation> read = t.Read();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].value, "old");
}

TEST(ReadAnnotationTable, AKeyRewrittenInATightLoopIsReadWholeOldOrNew) {
  TestBlock t;
  t.Add("hot", std::string(ZARN_CRASH_ANNOTATION_VALUE_MAX, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::thread writer([&] {
    for (int n = 0; !stop; ++n) {
      // One letter fills the whole value, so a read that mixed two writes would show two different
      // letters.
      TestBlock::Set(t.slot(0), std::string(ZARN_CRASH_ANNOTATION_VALUE_MAX, static_cast<char>('a' + n % 26)));
      ++writes;
    }
  });
  while (writes < 1000) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    const std::vector<Annotation> read = t.Read();
    ASSERT_EQ(read.size(), 1u) << "read " << i;
    ASSERT_EQ(read[0].value.size(), ZARN_CRASH_ANNOTATION_VALUE_MAX);
    ASSERT_EQ(read[0].value, std::string(ZARN_CRASH_ANNOTATION_VALUE_MAX, read[0].value[0])) << "read " << i;
  }
  const long before = writes;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The writer goes on after the reads.
  EXPECT_GT(writes.load(), before);
  // Has to be set before the join, which would otherwise wait for ever.
  stop = true;
  writer.join();
}

TEST(ReadChosenReportId, TheFailuresOrTheLiveReportsIdWhenItIsOne) {
  TestBlock t;
  std::memcpy(t.block->annotations.fatal_id, "0123456789abcdef0123456789abcdef", 32);
  std::memcpy(t.block->annotations.live_id, "fedcba9876543210fedcba9876543210", 32);
  std::wstring id;
  // The flag picks the id: false gives fatal_id, true gives live_id.
  ASSERT_TRUE(ReadChosenReportId(::GetCurrentProcess(), ::GetCurrentProcessId(), t.address(), false, &id));
  EXPECT_EQ(id, L"0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(ReadChosenReportId(::GetCurrentProcess(), ::GetCurrentProcessId(), t.address(), true, &id));
  EXPECT_EQ(id, L"fedcba9876543210fedcba9876543210");

  // None chosen yet, one that is no id, another owner's block: untouched.
  t.block->annotations.live_id[0] = 'G';
  std::wstring kept = L"kept";
  EXPECT_FALSE(ReadChosenReportId(::GetCurrentProcess(), ::GetCurrentProcessId(), t.address(), true, &kept));
  std::memset(t.block->annotations.live_id, 0, 32);
  EXPECT_FALSE(ReadChosenReportId(::GetCurrentProcess(), ::GetCurrentProcessId(), t.address(), true, &kept));
  // The fatal_id still holds a good id here, so the process id alone causes the refusal.
  EXPECT_FALSE(ReadChosenReportId(::GetCurrentProcess(), ::GetCurrentProcessId() + 4, t.address(), false, &kept));
  EXPECT_EQ(kept, L"kept");
}

}  // namespace
}  // namespace reporter

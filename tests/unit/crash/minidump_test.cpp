#include "crash/minidump.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crash/process_width.h"
#include "platform/unique_handle.h"
#include "temp_dir.h"

namespace reporter {
namespace {

using test::ReadTestFile;
using test::TempDir;
using test::WriteTestFile;

constexpr uint32_t kExceptionStream = 6;

// What a test needs of a dump, read straight from the bytes: the signature,
// and the thread and code of the exception stream when there is one.
struct DumpFacts {
  bool signature = false;
  std::optional<uint32_t> exception_thread;
  std::optional<uint32_t> exception_code;
};

uint32_t U32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

DumpFacts ReadDump(const std::wstring& path) {
  DumpFacts facts;
  std::string bytes = ReadTestFile(path);
  if (bytes.size() < 32 || bytes.compare(0, 4, "MDMP") != 0) return facts;
  facts.signature = true;
  uint32_t count = U32(bytes, 8), directory = U32(bytes, 12);
  for (uint32_t i = 0; i < count; ++i) {
    size_t entry = directory + 12u * i;
    if (U32(bytes, entry) != kExceptionStream) continue;
    uint32_t rva = U32(bytes, entry + 8);
    facts.exception_thread = U32(bytes, rva);
    facts.exception_code = U32(bytes, rva + 8);
  }
  return facts;
}

std::wstring ProgramFolder() {
  wchar_t buffer[MAX_PATH] = {};
  std::wstring path(buffer, ::GetModuleFileNameW(nullptr, buffer, MAX_PATH));
  return path.substr(0, path.rfind(L'\\'));
}

// The crash target program beside this one, started in one mode; it is
// killed when the test ends.
class CrashTarget {
 public:
  // `folder`: where the program lies, this program's own folder by default.
  explicit CrashTarget(const std::wstring& arguments,
                       const std::wstring& folder = ProgramFolder()) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end_, &write_end, &inherit, 0)) return;
    ::SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    std::wstring command =
        L"\"" + folder + L"\\crash_target.exe\" " + arguments;
    ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &startup, &info_);
    ::CloseHandle(write_end);
  }
  ~CrashTarget() {
    if (info_.hProcess) {
      ::TerminateProcess(info_.hProcess, 0);
      ::WaitForSingleObject(info_.hProcess, 10000);
      ::CloseHandle(info_.hProcess);
      ::CloseHandle(info_.hThread);
    }
    if (read_end_) ::CloseHandle(read_end_);
  }
  CrashTarget(const CrashTarget&) = delete;
  CrashTarget& operator=(const CrashTarget&) = delete;

  // The first line the target prints, without its line end.
  std::string FirstLine() {
    std::string line;
    char c;
    DWORD got = 0;
    while (::ReadFile(read_end_, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
      if (c != '\r') line.push_back(c);
    }
    return line;
  }

  // The decimal number after "<key>=" in `line`, 0 when absent; addresses
  // of a 64-bit target take all 64 bits.
  static uint64_t Field(const std::string& line, const std::string& key) {
    size_t at = line.find(key + "=");
    if (at == std::string::npos) return 0;
    return std::stoull(line.substr(at + key.size() + 1));
  }

  uint32_t pid() const { return info_.dwProcessId; }
  HANDLE process() const { return info_.hProcess; }

 private:
  HANDLE read_end_ = nullptr;
  PROCESS_INFORMATION info_{};
};

struct FaultedTarget {
  uint32_t pid, tid;
  uintptr_t exptr;
  uint32_t code;
};

FaultedTarget FaultFields(const std::string& line) {
  return FaultedTarget{static_cast<uint32_t>(CrashTarget::Field(line, "pid")),
                       static_cast<uint32_t>(CrashTarget::Field(line, "tid")),
                       static_cast<uintptr_t>(CrashTarget::Field(line, "exptr")),
                       static_cast<uint32_t>(CrashTarget::Field(line, "code"))};
}

class WriteMinidumpTest : public ::testing::Test {
 protected:
  // Starts a target that faults and waits in its filter.
  FaultedTarget Fault() {
    target_.emplace(L"fault 60");
    return FaultFields(target_->FirstLine());
  }

  TempDir dir_;
  std::optional<CrashTarget> target_;
};

TEST_F(WriteMinidumpTest, LiveTargetWithExceptionRecord) {
  FaultedTarget t = Fault();
  ASSERT_NE(t.pid, 0u);
  std::wstring path = dir_.Sub(L"Process.dmp");
  ASSERT_TRUE(WriteMinidump(t.pid, kOrdinaryDumpType, path, t.tid, t.exptr));
  DumpFacts facts = ReadDump(path);
  EXPECT_TRUE(facts.signature);
  ASSERT_TRUE(facts.exception_thread.has_value());
  EXPECT_EQ(*facts.exception_thread, t.tid);
  EXPECT_EQ(*facts.exception_code, 0xC0000005u);
  EXPECT_EQ(t.code, 0xC0000005u);
}

TEST_F(WriteMinidumpTest, DumpsFromSeveralThreadsAtOnceAreEachWhole) {
  // The watcher dumps processes that failed at once from threads of its
  // own; the system's dump writer is single-threaded, and taken in turns.
  FaultedTarget t = Fault();
  ASSERT_NE(t.pid, 0u);
  constexpr int kThreads = 4;
  bool written[kThreads] = {};
  std::vector<std::thread> threads;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        written[i] = WriteMinidump(t.pid, kOrdinaryDumpType, dir_.Sub(L"at-once-" + std::to_wstring(i) + L".dmp"),
                                   t.tid, t.exptr);
      });
    }
    for (auto& thread : threads) thread.join();
    threads.clear();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(written[i]) << i;
      DumpFacts facts = ReadDump(dir_.Sub(L"at-once-" + std::to_wstring(i) + L".dmp"));
      EXPECT_TRUE(facts.signature) << i;
      ASSERT_TRUE(facts.exception_thread.has_value()) << i;
      EXPECT_EQ(*facts.exception_thread, t.tid) << i;
    }
  }
}

TEST_F(WriteMinidumpTest, ZeroThreadOrAddressGivesDumpWithoutException) {
  FaultedTarget t = Fault();
  ASSERT_NE(t.pid, 0u);
  struct Row {
    const wchar_t* name;
    uint32_t tid;
    uintptr_t exptr;
  } rows[] = {{L"no-tid.dmp", 0, t.exptr}, {L"no-exptr.dmp", t.tid, 0}, {L"neither.dmp", 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.tid << " " << static_cast<uint64_t>(row.exptr));
    std::wstring path = dir_.Sub(row.name);
    EXPECT_TRUE(WriteMinidump(t.pid, kOrdinaryDumpType, path, row.tid, row.exptr));
    DumpFacts facts = ReadDump(path);
    EXPECT_TRUE(facts.signature);
    EXPECT_FALSE(facts.exception_thread.has_value());
  }
}

TEST_F(WriteMinidumpTest, ExistingFileIsReplaced) {
  FaultedTarget t = Fault();
  std::wstring path = dir_.Sub(L"Process.dmp");
  const std::string junk(4 << 20, 'x');
  ASSERT_TRUE(WriteTestFile(path, junk));
  ASSERT_TRUE(WriteMinidump(t.pid, kOrdinaryDumpType, path, t.tid, t.exptr));
  std::string bytes = ReadTestFile(path);
  EXPECT_EQ(bytes.compare(0, 4, "MDMP"), 0);
  EXPECT_LT(bytes.size(), junk.size());
  EXPECT_EQ(bytes.find(std::string(4096, 'x')), std::string::npos);
}

TEST_F(WriteMinidumpTest, UnreadableExceptionAddressFailsAndLeavesTheFile) {
  FaultedTarget t = Fault();
  std::wstring path = dir_.Sub(L"Process.dmp");
  EXPECT_FALSE(WriteMinidump(t.pid, kOrdinaryDumpType, path, t.tid, 0x10));
  EXPECT_NE(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(WriteMinidumpTest, ProcessThatCannotBeOpenedCreatesNoFile) {
  std::wstring path = dir_.Sub(L"Process.dmp");
  EXPECT_FALSE(WriteMinidump(0, kOrdinaryDumpType, path, 1, 1));
  EXPECT_EQ(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(WriteMinidumpTest, MissingFolderFails) {
  FaultedTarget t = Fault();
  std::wstring path = dir_.Sub(L"absent\\Process.dmp");
  EXPECT_FALSE(WriteMinidump(t.pid, kOrdinaryDumpType, path, t.tid, t.exptr));
  EXPECT_EQ(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

// A process that has ended but whose object is still held open can be
// opened, yet there is nothing left to dump: false, and the file stays.
TEST_F(WriteMinidumpTest, EndedProcessFailsAndLeavesTheFile) {
  CrashTarget ended(L"idle 0");
  ASSERT_NE(ended.process(), nullptr);
  ASSERT_EQ(::WaitForSingleObject(ended.process(), 30000), WAIT_OBJECT_0);
  std::wstring path = dir_.Sub(L"Process.dmp");
  EXPECT_FALSE(WriteMinidump(ended.pid(), kOrdinaryDumpType, path, 0, 0));
  EXPECT_NE(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

// --- the target's width -------------------------------------------------------

TEST_F(WriteMinidumpTest, TargetOfThisBuildHasOurWidth) {
  FaultedTarget t = Fault();
  ASSERT_NE(t.pid, 0u);
  UniqueKernelHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, t.pid));
  ASSERT_TRUE(process);
  EXPECT_EQ(WidthOfProcess(process.get()), kOwnWidth);
  EXPECT_EQ(WidthOfProcess(::GetCurrentProcess()), kOwnWidth);
  EXPECT_TRUE(ExceptionPointersReadable(process.get(), kOwnWidth, t.exptr));
}

// The 32-bit build of the crash target lies in bin/ beside this build's
// bin64/; only the 64-bit tests, in a 64-bit prefix, can start both.
TEST_F(WriteMinidumpTest, TargetOfTheOtherWidthFailsBeforeAnyFile) {
  if (kOwnWidth != ProcessWidth::k64) GTEST_SKIP() << "a 64-bit target needs the 64-bit tests";
  const std::wstring folder = ProgramFolder();
  const std::wstring other = folder.substr(0, folder.rfind(L'\\')) + L"\\bin";
  if (::GetFileAttributesW((other + L"\\crash_target.exe").c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no 32-bit build beside this one";
  }
  CrashTarget narrow(L"fault 60", other);
  FaultedTarget t = FaultFields(narrow.FirstLine());
  ASSERT_NE(t.pid, 0u);
  ASSERT_EQ(t.code, 0xC0000005u);
  UniqueKernelHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, t.pid));
  ASSERT_TRUE(process);
  EXPECT_EQ(WidthOfProcess(process.get()), ProcessWidth::k32);
  // Its exception pointers read at its own width, not at ours.
  EXPECT_TRUE(ExceptionPointersReadable(process.get(), ProcessWidth::k32, t.exptr));

  for (uint32_t type : {kOrdinaryDumpType, kFullDumpType}) {
    std::wstring path = dir_.Sub(L"Process.dmp");
    EXPECT_FALSE(WriteMinidump(t.pid, type, path, t.tid, t.exptr));
    EXPECT_EQ(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

// Exception pointers laid out at either width in this process's own memory,
// below 4 GiB so a 32-bit layout can point at them.
class ExceptionPointersLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uintptr_t at = 0x10000000; at < 0x80000000u && !block_; at += 0x01000000) {
      block_ = static_cast<unsigned char*>(::VirtualAlloc(
          reinterpret_cast<void*>(at), 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    }
    if (!block_) GTEST_SKIP() << "no room below 4 GiB";
  }
  void TearDown() override {
    if (block_) ::VirtualFree(block_, 0, MEM_RELEASE);
  }
  uint64_t At(size_t offset) const { return reinterpret_cast<uintptr_t>(block_ + offset); }
  void Put32(size_t offset, uint64_t a, uint64_t b) {
    const uint32_t v[2] = {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
    std::memcpy(block_ + offset, v, sizeof(v));
  }
  void Put64(size_t offset, uint64_t a, uint64_t b) {
    const uint64_t v[2] = {a, b};
    std::memcpy(block_ + offset, v, sizeof(v));
  }

  unsigned char* block_ = nullptr;
};

TEST_F(ExceptionPointersLayout, ReadAtTheWidthAsked) {
  HANDLE self = ::GetCurrentProcess();
  // Record at 0x1000, context at 0x2000.
  Put32(0x0, At(0x1000), At(0x2000));
  Put64(0x100, At(0x1000), At(0x2000));
  Put32(0x600, 0, At(0x2000));
  Put64(0x700, At(0x1000), 0x10);

  struct Row {
    const char* name;
    ProcessWidth width;
    size_t pointers;
    bool readable;
  } rows[] = {
      {"32", ProcessWidth::k32, 0x0, true},
      {"64", ProcessWidth::k64, 0x100, true},
      {"no_record", ProcessWidth::k32, 0x600, false},
      {"context_nowhere", ProcessWidth::k64, 0x700, false},
      // The 64-bit layout read as 32 bits: the second pointer is the upper
      // half of the first, zero.
      {"64_read_as_32", ProcessWidth::k32, 0x100, false},
      {"unknown_width", ProcessWidth::kUnknown, 0x100, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ExceptionPointersReadable(self, row.width, At(row.pointers)), row.readable);
  }
  EXPECT_FALSE(ExceptionPointersReadable(self, kOwnWidth, 0));
  EXPECT_FALSE(ExceptionPointersReadable(self, kOwnWidth, 0x10));
}

// A context that runs past the end of readable memory is unreadable at
// either width: the whole record is read, not just its start.
TEST(ExceptionPointersEnd, ContextPastReadableMemory) {
  // 64 KiB committed, then 64 KiB reserved only, below 4 GiB.
  unsigned char* block = nullptr;
  for (uintptr_t at = 0x10000000; at < 0x80000000u && !block; at += 0x01000000) {
    block = static_cast<unsigned char*>(
        ::VirtualAlloc(reinterpret_cast<void*>(at), 0x20000, MEM_RESERVE, PAGE_NOACCESS));
  }
  if (!block) GTEST_SKIP() << "no room below 4 GiB";
  ASSERT_TRUE(::VirtualAlloc(block, 0x10000, MEM_COMMIT, PAGE_READWRITE));
  HANDLE self = ::GetCurrentProcess();
  unsigned char probe = 0;
  SIZE_T got = 0;
  if (::ReadProcessMemory(self, block + 0x10000, &probe, 1, &got)) {
    ::VirtualFree(block, 0, MEM_RELEASE);
    GTEST_SKIP() << "known Wine gap: ReadProcessMemory reads pages that are only reserved "
                    "(tests/wine-gaps.md)";
  }
  auto at = [&](size_t offset) { return reinterpret_cast<uintptr_t>(block + offset); };
  const uint32_t p32[2] = {static_cast<uint32_t>(at(0x1000)),
                           static_cast<uint32_t>(at(0x10000 - 716))};
  const uint32_t p32_past[2] = {static_cast<uint32_t>(at(0x1000)),
                                static_cast<uint32_t>(at(0x10000 - 715))};
  const uint64_t p64[2] = {at(0x1000), at(0x10000 - 1232)};
  const uint64_t p64_past[2] = {at(0x1000), at(0x10000 - 1231)};
  std::memcpy(block + 0x000, p32, sizeof(p32));
  std::memcpy(block + 0x100, p32_past, sizeof(p32_past));
  std::memcpy(block + 0x200, p64, sizeof(p64));
  std::memcpy(block + 0x300, p64_past, sizeof(p64_past));
  EXPECT_TRUE(ExceptionPointersReadable(self, ProcessWidth::k32, at(0x000)));
  EXPECT_FALSE(ExceptionPointersReadable(self, ProcessWidth::k32, at(0x100)));
  EXPECT_TRUE(ExceptionPointersReadable(self, ProcessWidth::k64, at(0x200)));
  EXPECT_FALSE(ExceptionPointersReadable(self, ProcessWidth::k64, at(0x300)));
  ::VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace reporter

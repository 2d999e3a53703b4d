/*
 * Checks which registration messages are turned away, and with which reply. Head and Message build
 * the raw bytes a client would send, a fixed header followed by the switches, and each row bends
 * one thing before HandleRegistration judges it. The rows share one WatchedSet, which must not
 * watch this process at the end.
 */
#include "watcher/registration_pipe.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "watcher/watched_set.h"

namespace reporter {
namespace {

// The header's own count is left as given, so a row can make it disagree with the bytes that
// follow. Extra bytes are zero and come after the switches.
std::vector<unsigned char> Message(const ZarnCrashRegistration& head, const std::wstring& switches,
                                   size_t extra_bytes = 0) {
  std::vector<unsigned char> message(sizeof(head) + switches.size() * sizeof(wchar_t) + extra_bytes);
  std::memcpy(message.data(), &head, sizeof(head));
  if (!switches.empty()) {
    std::memcpy(message.data() + sizeof(head), switches.data(), switches.size() * sizeof(wchar_t));
  }
  return message;
}

// Fills in a header that passes for this build's width; the rows then spoil copies of it.
ZarnCrashRegistration Head(uint32_t pid, uint32_t units) {
  ZarnCrashRegistration head{};
  head.magic = ZARN_CRASH_REGISTER_MAGIC;
  head.process_id = pid;
  head.block = 0x10000;
  head.pointer_bits = sizeof(void*) * 8;
  head.switches_units = units;
  return head;
}

// The switches are 24 units, or 48 bytes. Claiming 25 asks for 50 bytes where 48 were sent, and
// two extra bytes send 50 where 48 were claimed; both must be refused, so the lengths have to
// match exactly.
TEST(Registration, RefusesWhatCannotBeARegistrationOfTheClientsOwn) {
  const std::wstring switches = L" --process-type=renderer";
  const uint32_t self = ::GetCurrentProcessId();
  const uint32_t units = static_cast<uint32_t>(switches.size());
  struct Row {
    const char* name;
    std::vector<unsigned char> message;
    uint32_t client;
    uint32_t expected;
  };
  ZarnCrashRegistration bad_magic = Head(self, units);
  bad_magic.magic ^= 1;
  ZarnCrashRegistration too_many = Head(self, ZARN_CRASH_REGISTER_MAX_UNITS + 1);
  ZarnCrashRegistration other_width = Head(self, units);
  // Picks the width this build does not have. This row also names the watcher's own id, yet
  // expects its own reply, so width has to be judged before that id is refused.
  other_width.pointer_bits = sizeof(void*) == 8 ? 32 : 64;
  std::vector<unsigned char> short_message = Message(Head(self, units), switches);
  // One byte less than the header, so its fields must not be read before the length is checked.
  short_message.resize(sizeof(ZarnCrashRegistration) - 1);
  const Row rows[] = {
      {"shorter than its header", short_message, self, ZARN_CRASH_REPLY_REFUSED},
      {"wrong magic", Message(bad_magic, switches), self, ZARN_CRASH_REPLY_REFUSED},
      {"more units claimed than sent", Message(Head(self, units + 1), switches), self, ZARN_CRASH_REPLY_REFUSED},
      {"more bytes sent than claimed", Message(Head(self, units), switches, 2), self, ZARN_CRASH_REPLY_REFUSED},
      {"past the longest switches", Message(too_many, switches), self, ZARN_CRASH_REPLY_REFUSED},
      {"the other width", Message(other_width, switches), self, ZARN_CRASH_REPLY_OTHER_WIDTH},
      // The id named is not the pipe's client's: another process's block.
      {"another process's id", Message(Head(self + 4, units), switches), self, ZARN_CRASH_REPLY_REFUSED},
      // A watcher never watches itself, whatever the block says.
      {"the watcher's own id", Message(Head(self, units), switches), self, ZARN_CRASH_REPLY_REFUSED},
  };
  WatchedSet set;
  for (const Row& row : rows) {
    EXPECT_EQ(HandleRegistration(row.message.data(), row.message.size(), row.client, &set), row.expected)
        << row.name;
  }
  EXPECT_FALSE(set.Watches(self));
}

}  // namespace
}  // namespace reporter

/*
 * Exercises the registry wrapper against the real registry: opening or creating keys, reading
 * string values, and removing values, subkeys and whole trees. Each test that needs a key works
 * below its own ThrowawayKey under HKEY_CURRENT_USER, and the fixture helpers set up and inspect
 * the keys independently of the class under test. String reading is driven by a table whose rows
 * hold a value's raw bytes with the expected status and output. The removal tests go from single
 * values to trees and end with the deletion call itself, which RemoveKeyEntryWith takes as a
 * parameter so that a null or a recording function can stand in for it.
 */
#include "platform/registry_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace reporter {
namespace {

using test::RegistryKeyExists;
using test::SetRegistryString;
using test::SetRegistryValue;
using test::ThrowawayKey;

// Includes KEY_SET_VALUE and KEY_CREATE_SUB_KEY, so a RegistryKey built with it creates a missing
// path instead of giving no handle.
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;  // 0x2001F

// --- opening -------------------------------------------------------------

TEST(RegistryKeyOpen, WritingRightsCreateTheWholePath) {
  ThrowawayKey scratch;
  const std::wstring path = scratch.Sub(L"SOFTWARE\\ZarnBrowserPID");
  // Without this check the later existence test would prove nothing, as the path might have been
  // there before.
  ASSERT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, path));
  RegistryKey key(HKEY_CURRENT_USER, path.c_str(), kReadWrite);
  EXPECT_TRUE(key.valid());
  EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, path));
  // The handle is usable for reading and writing.
  EXPECT_EQ(::RegSetValueExW(key.get(), L"v", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(L"x"), 4),
            ERROR_SUCCESS);
  std::wstring text;
  EXPECT_EQ(key.ReadString(L"v", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"x");
}

TEST(RegistryKeyOpen, EachCreatingRightCreates) {
  // KEY_WRITE combines several rights, so the set-value, create-subkey and create-link rights are
  // also tried apart from it: each must be enough to create the key.
  for (REGSAM access : {static_cast<REGSAM>(KEY_WRITE), static_cast<REGSAM>(KEY_SET_VALUE),
                        static_cast<REGSAM>(KEY_CREATE_SUB_KEY),
                        static_cast<REGSAM>(KEY_CREATE_LINK | KEY_QUERY_VALUE)}) {
    // A fresh parent for each round, as a key made by an earlier right would hide that a later one
    // creates nothing.
    ThrowawayKey scratch;
    const std::wstring path = scratch.Sub(L"made");
    RegistryKey key(HKEY_CURRENT_USER, path.c_str(), access);
    EXPECT_TRUE(key.valid()) << std::hex << access;
    EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, path)) << std::hex << access;
  }
}

TEST(RegistryKeyOpen, ReadingRightsOnlyOpen) {
  ThrowawayKey scratch;
  const std::wstring path = scratch.Sub(L"missing");
  RegistryKey missing(HKEY_CURRENT_USER, path.c_str(), KEY_READ);
  EXPECT_FALSE(missing.valid());
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, path));
  // The same right on a key that exists gives a handle, so the failure above comes from the
  // missing key and not from KEY_READ.
  RegistryKey existing(HKEY_CURRENT_USER, scratch.path().c_str(), KEY_READ);
  EXPECT_TRUE(existing.valid());
}

TEST(RegistryKeyOpen, NullRootAndBadPathsGiveNoHandle) {
  RegistryKey null_root(nullptr, L"SOFTWARE", kReadWrite);
  EXPECT_FALSE(null_root.valid());
  ThrowawayKey scratch;
  // A key name is at most 255 units.
  const std::wstring too_long = scratch.Sub(std::wstring(300, L'k'));
  RegistryKey long_name(HKEY_CURRENT_USER, too_long.c_str(), kReadWrite);
  EXPECT_FALSE(long_name.valid());
  // Here the whole path passes 32,767 units, while the path above breaks only the limit on a
  // single key name.
  const std::wstring huge = scratch.path() + L"\\" + std::wstring(32767, L'k');
  RegistryKey huge_name(HKEY_CURRENT_USER, huge.c_str(), kReadWrite);
  EXPECT_FALSE(huge_name.valid());
}

TEST(RegistryKeyOpen, CloseAndMove) {
  ThrowawayKey scratch;
  RegistryKey key(HKEY_CURRENT_USER, scratch.path().c_str(), KEY_READ);
  ASSERT_TRUE(key.valid());
  HKEY handle = key.get();
  RegistryKey moved(std::move(key));
  // The source must give up its handle on a move, or two objects would close the same one. The
  // equality checks show that the handle itself is handed on and not opened again.
  EXPECT_FALSE(key.valid());
  EXPECT_EQ(moved.get(), handle);
  RegistryKey assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.get(), handle);
  assigned.Close();
  EXPECT_FALSE(assigned.valid());
  assigned.Close();  // a second close does nothing
}

// --- ReadString ------------------------------------------------------------

struct ReadRow {
  const char* name;
  DWORD type;
  std::vector<uint8_t> data;  // the value's raw bytes; empty vector with type 0 = absent
  LONG status;
  std::wstring text;  // the output afterwards (preset to "untouched")
};

// Gives the text as the bytes a registry value stores, two per unit on Windows. L"abc" gives 8
// bytes with its terminator and 6 without. Units after an inner NUL are included because the
// length comes from size().
std::vector<uint8_t> Bytes(const std::wstring& text, bool terminator = true) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.c_str());
  return std::vector<uint8_t>(p, p + (text.size() + (terminator ? 1 : 0)) * sizeof(wchar_t));
}

// Preset in the output before each read, so a failing read that clears or partly fills the string
// is noticed.
const std::wstring kUntouched = L"untouched";

class ReadStringTest : public ::testing::TestWithParam<ReadRow> {
 protected:
  // The variables belong to the whole process and must exist before the expand rows run.
  // ZR_TEST_NONE is left unset on purpose, as one row expects an unknown variable to stay in the
  // text as written.
  static void SetUpTestSuite() {
    ::SetEnvironmentVariableW(L"ZR_TEST_SHORT", L"C:\\Data");
    ::SetEnvironmentVariableW(L"ZR_TEST_600", std::wstring(600, L'e').c_str());
    ::SetEnvironmentVariableW(L"ZR_TEST_1000", std::wstring(1000, L'f').c_str());
  }
};

TEST_P(ReadStringTest, Row) {
  const ReadRow& row = GetParam();
  ThrowawayKey scratch;
  // Only REG_NONE without data means that no value is written. The row sz_no_data has no data
  // either, but its type is REG_SZ, so a value of zero bytes is stored and must read as an empty
  // string.
  if (row.type != REG_NONE || !row.data.empty()) {
    ASSERT_TRUE(SetRegistryValue(HKEY_CURRENT_USER, scratch.path(), L"value", row.type,
                                 row.data.data(), static_cast<DWORD>(row.data.size())));
  }
  RegistryKey key(HKEY_CURRENT_USER, scratch.path().c_str(), kReadWrite);
  ASSERT_TRUE(key.valid());
  std::wstring out = kUntouched;
  EXPECT_EQ(key.ReadString(L"value", &out), row.status);
  EXPECT_EQ(out, row.text);
}

const uint32_t kDword = 7;
const uint64_t kQword = 7;

// The stored data may take up to 2048 bytes: 1023 units and a terminator fill them exactly, and
// 1024 units with a terminator make 2050 and give ERROR_MORE_DATA. An expanded text must fit 1024
// units with its terminator, so 1000 + 23 + 1 passes and 1000 + 24 + 1 fails. That is why 1024
// unterminated units can be read as REG_SZ but not as REG_EXPAND_SZ. Size is judged before type:
// 4096 bytes of REG_BINARY give ERROR_MORE_DATA, 3 bytes give ERROR_CANTREAD. Of an odd byte count
// the last byte is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadStringTest,
    ::testing::Values(
        ReadRow{"sz", REG_SZ, Bytes(L"MID-1234"), 0, L"MID-1234"},
        ReadRow{"sz_empty", REG_SZ, Bytes(L""), 0, L""},
        ReadRow{"sz_no_data", REG_SZ, {}, 0, L""},
        ReadRow{"sz_without_terminator", REG_SZ, Bytes(L"abc", false), 0, L"abc"},
        ReadRow{"sz_inner_nul", REG_SZ, Bytes(std::wstring(L"ab\0cd", 5)), 0, L"ab"},
        ReadRow{"sz_odd_byte_count", REG_SZ, {'a', 0, 'b'}, 0, L"a"},
        ReadRow{"sz_1023_units_fill_2048_bytes", REG_SZ, Bytes(std::wstring(1023, L's')), 0,
                std::wstring(1023, L's')},
        ReadRow{"sz_1024_units_unterminated", REG_SZ, Bytes(std::wstring(1024, L'u'), false), 0,
                std::wstring(1024, L'u')},
        ReadRow{"sz_2050_bytes", REG_SZ, Bytes(std::wstring(1024, L'o')), ERROR_MORE_DATA,
                kUntouched},
        ReadRow{"expand", REG_EXPAND_SZ, Bytes(L"%ZR_TEST_SHORT%\\x"), 0, L"C:\\Data\\x"},
        ReadRow{"expand_unknown_variable", REG_EXPAND_SZ, Bytes(L"%ZR_TEST_NONE%"), 0,
                L"%ZR_TEST_NONE%"},
        ReadRow{"expand_plain_text", REG_EXPAND_SZ, Bytes(L"plain"), 0, L"plain"},
        ReadRow{"expand_to_1023_units", REG_EXPAND_SZ, Bytes(L"%ZR_TEST_1000%" + std::wstring(23, L'g')),
                0, std::wstring(1000, L'f') + std::wstring(23, L'g')},
        ReadRow{"expand_to_1024_units", REG_EXPAND_SZ,
                Bytes(L"%ZR_TEST_1000%" + std::wstring(24, L'g')), ERROR_MORE_DATA, kUntouched},
        ReadRow{"expand_to_1200_units", REG_EXPAND_SZ, Bytes(L"%ZR_TEST_600%%ZR_TEST_600%"),
                ERROR_MORE_DATA, kUntouched},
        ReadRow{"expand_unterminated_2048_bytes", REG_EXPAND_SZ,
                Bytes(std::wstring(1024, L'x'), false), ERROR_MORE_DATA, kUntouched},
        ReadRow{"expand_2050_bytes", REG_EXPAND_SZ, Bytes(std::wstring(1024, L'x')),
                ERROR_MORE_DATA, kUntouched},
        ReadRow{"dword", REG_DWORD,
                std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&kDword),
                                     reinterpret_cast<const uint8_t*>(&kDword) + 4),
                ERROR_CANTREAD, kUntouched},
        ReadRow{"qword", REG_QWORD,
                std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&kQword),
                                     reinterpret_cast<const uint8_t*>(&kQword) + 8),
                ERROR_CANTREAD, kUntouched},
        ReadRow{"binary", REG_BINARY, {1, 2, 3}, ERROR_CANTREAD, kUntouched},
        ReadRow{"multi_sz", REG_MULTI_SZ, Bytes(std::wstring(L"a\0b\0", 4)), ERROR_CANTREAD,
                kUntouched},
        ReadRow{"binary_too_big", REG_BINARY, std::vector<uint8_t>(4096, 1), ERROR_MORE_DATA,
                kUntouched},
        ReadRow{"absent", REG_NONE, {}, ERROR_FILE_NOT_FOUND, kUntouched}),
    [](const ::testing::TestParamInfo<ReadRow>& info) { return std::string(info.param.name); });

// A null value name means the key's default value. With a null output the read still reports its
// status, so it can serve as a test for existence.
TEST(RegistryKeyRead, DefaultValueAndNullOutput) {
  ThrowawayKey scratch;
  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, scratch.path(), nullptr, L"default"));
  RegistryKey key(HKEY_CURRENT_USER, scratch.path().c_str(), KEY_READ);
  std::wstring out;
  EXPECT_EQ(key.ReadString(nullptr, &out), ERROR_SUCCESS);
  EXPECT_EQ(out, L"default");
  EXPECT_EQ(key.ReadString(nullptr, nullptr), ERROR_SUCCESS);
}

// --- removal -----------------------------------------------------------

TEST(RegistryKeyRemove, RemoveValue) {
  ThrowawayKey scratch;
  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, scratch.path(), L"1234", L"x"));
  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, scratch.path(), L"keep", L"y"));
  RegistryKey key(HKEY_CURRENT_USER, scratch.path().c_str(), KEY_WRITE);
  EXPECT_EQ(key.RemoveValue(L"1234"), ERROR_SUCCESS);
  EXPECT_EQ(key.RemoveValue(L"1234"), ERROR_FILE_NOT_FOUND);
  // KEY_WRITE does not include the right to query values, so reading back needs a second key.
  RegistryKey reader(HKEY_CURRENT_USER, scratch.path().c_str(), KEY_READ);
  std::wstring out;
  EXPECT_EQ(reader.ReadString(L"1234", &out), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reader.ReadString(L"keep", &out), ERROR_SUCCESS);
}

// The two removals differ for a missing key: RemoveSubkey reports it, while RemoveKeyTree counts
// it as success because the tree is gone either way.
TEST(RegistryKeyRemove, MissingSubkeyGivesNotFound) {
  ThrowawayKey scratch;
  RegistryKey key(HKEY_CURRENT_USER, scratch.path().c_str(), KEY_WRITE);
  EXPECT_EQ(key.RemoveSubkey(L"Running"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RemoveKeyTree(HKEY_CURRENT_USER, scratch.Sub(L"Running"), 0), ERROR_SUCCESS);
}

TEST(RegistryKeyRemove, SubkeyWithThreeLevelsOfChildren) {
  ThrowawayKey scratch;
  const std::wstring running = scratch.Sub(L"Running");
  // Keys with several children at different depths, so the removal must go down to the leaves and
  // must not skip a sibling while the list of children shrinks.
  for (const wchar_t* leaf : {L"\\a\\b\\c", L"\\a\\b\\c2", L"\\a\\b2", L"\\d", L"\\e\\f\\g"}) {
    ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, running + leaf, L"v", L"1"));
  }
  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, running, L"4242", L"pid"));
  // A neighbor of the removed key, to show that the removal stays inside the named subkey.
  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, scratch.Sub(L"Sibling"), L"v", L"stays"));

  RegistryKey key(HKEY_CURRENT_USER, scratch.path().c_str(), KEY_WRITE);
  EXPECT_EQ(key.RemoveSubkey(L"Running"), ERROR_SUCCESS);
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, running));
  EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, scratch.Sub(L"Sibling")));
  EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, scratch.path()));
}

TEST(RegistryKeyRemove, KeyTreeBySeparatorEndedPath) {
  ThrowawayKey scratch;
  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, scratch.Sub(L"t\\u\\v"), L"v", L"1"));
  // The ending separator must not count as an empty last name: the key t itself has to go, not
  // just what lies below it.
  EXPECT_EQ(RemoveKeyTree(HKEY_CURRENT_USER, scratch.Sub(L"t\\"), 0), ERROR_SUCCESS);
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, scratch.Sub(L"t")));
}

// RemoveKeyEntry refuses a key that still has children and leaves them in place, so a caller has
// to delete from the bottom up: child first, then parent.
TEST(RegistryKeyRemove, KeyEntryOnlyDeletesLeaves) {
  ThrowawayKey scratch;
  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, scratch.Sub(L"parent\\child"), L"v", L"1"));
  EXPECT_NE(RemoveKeyEntry(HKEY_CURRENT_USER, scratch.Sub(L"parent"), 0), ERROR_SUCCESS);
  EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, scratch.Sub(L"parent\\child")));
  EXPECT_EQ(RemoveKeyEntry(HKEY_CURRENT_USER, scratch.Sub(L"parent\\child"), 0), ERROR_SUCCESS);
  EXPECT_EQ(RemoveKeyEntry(HKEY_CURRENT_USER, scratch.Sub(L"parent"), 0), ERROR_SUCCESS);
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, scratch.Sub(L"parent")));
  EXPECT_EQ(RemoveKeyEntry(HKEY_CURRENT_USER, scratch.Sub(L"parent"), 0), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryKeyRemove, FallbackWithoutRegDeleteKeyExW) {
  ThrowawayKey scratch;
  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, scratch.Sub(L"leaf"), L"v", L"1"));
  // A null function stands for a system without RegDeleteKeyExW. The deletion must still work and
  // must report a missing key with the same code.
  EXPECT_EQ(RemoveKeyEntryWith(nullptr, HKEY_CURRENT_USER, scratch.Sub(L"leaf"), 0),
            ERROR_SUCCESS);
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, scratch.Sub(L"leaf")));
  EXPECT_EQ(RemoveKeyEntryWith(nullptr, HKEY_CURRENT_USER, scratch.Sub(L"leaf"), 0),
            ERROR_FILE_NOT_FOUND);
}

// The view bits reach the deletion call unchanged.
REGSAM g_seen_view = 0xFFFF;
// Stands in for RegDeleteKeyExW: notes the view and then really deletes the key, so one call shows
// both the argument and the effect. A nonzero reserved argument makes the call fail, which holds
// the caller to passing zero.
LONG WINAPI RecordingDeleteKeyEx(HKEY root, const wchar_t* path, REGSAM view, DWORD reserved) {
  g_seen_view = view;
  return reserved == 0 ? ::RegDeleteKeyW(root, path) : ERROR_INVALID_PARAMETER;
}

TEST(RegistryKeyRemove, ExtendedDeletionGetsTheViewBits) {
  ThrowawayKey scratch;
  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, scratch.Sub(L"leaf"), L"v", L"1"));
  EXPECT_EQ(RemoveKeyEntryWith(&RecordingDeleteKeyEx, HKEY_CURRENT_USER, scratch.Sub(L"leaf"),
                               KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  // The variable starts as 0xFFFF, which differs from KEY_WOW64_32KEY, so the comparison can hold
  // only if the recording function was called.
  EXPECT_EQ(g_seen_view, static_cast<REGSAM>(KEY_WOW64_32KEY));
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, scratch.Sub(L"leaf")));
}

}  // namespace
}  // namespace reporter

/*
 * Checks how a machine identifier is chosen and spelled. A stored text is looked for under
 * HKEY_LOCAL_MACHINE first and HKEY_CURRENT_USER next; with neither, MachineIdentifier falls back
 * to the address of the first PCI network adapter. RandomGuidText is separate and makes a fresh
 * 32-digit token. The tests write real registry values and read them back through the functions
 * under test. StoredIdTest has a path of its own for each test, while StoredMachineId and
 * AdapterFixture use shared keys, so they hold a RegistryTestLock from before their first access
 * until after their cleanup.
 */
#include "platform/machine_id.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "iat_hook.h"
#include "platform/registry_key.h"
#include "registry_fixture.h"
#include "test_process.h"

namespace reporter {
namespace {

using test::DeleteRegistryTree;
using test::RegistryKeyExists;
using test::RegistryTestLock;
using test::SetRegistryString;
using test::SetRegistryValue;

// --- the stored identifier ------------------------------------------------

// The same throwaway path under both roots.
class StoredIdTest : public ::testing::Test {
 protected:
  StoredIdTest() : path_(L"Software\\ZarnReporterTests\\" + test::UniqueObjectName(L"pid")) {}
  // Deleting the parent key fails while it has subkeys, so it goes only when no other test still
  // has a path below it.
  ~StoredIdTest() override {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      DeleteRegistryTree(root, path_);
      ::RegDeleteKeyExW(root, L"Software\\ZarnReporterTests", kBrowserKeysView, 0);
    }
  }
  std::string Read(const wchar_t* name = L"MachineIDEx") {
    return ReadStoredMachineIdAt(path_.c_str(), name);
  }
  void Set(HKEY root, const std::wstring& text, DWORD type = REG_SZ,
           const wchar_t* name = L"MachineIDEx") {
    ASSERT_TRUE(SetRegistryString(root, path_, name, text, type));
  }

  std::wstring path_;
};

TEST_F(StoredIdTest, MachineRootWinsOverUserRoot) {
  Set(HKEY_LOCAL_MACHINE, L"machine-wide");
  Set(HKEY_CURRENT_USER, L"per-user");
  EXPECT_EQ(Read(), "machine-wide");
}

// The machine value goes through four states: absent, empty, not text, and too long. None may hide
// the user's value, which stays the same throughout.
TEST_F(StoredIdTest, EmptyOrUnreadableMachineValueLetsTheUserValueThrough) {
  Set(HKEY_CURRENT_USER, L"per-user");
  EXPECT_EQ(Read(), "per-user");  // no machine value at all
  Set(HKEY_LOCAL_MACHINE, L"");
  EXPECT_EQ(Read(), "per-user");
  const DWORD number = 5;
  ASSERT_TRUE(SetRegistryValue(HKEY_LOCAL_MACHINE, path_, L"MachineIDEx", REG_DWORD, &number, 4));
  EXPECT_EQ(Read(), "per-user");
  Set(HKEY_LOCAL_MACHINE, std::wstring(1100, L'l'));  // too long for the read
  EXPECT_EQ(Read(), "per-user");
}

// The browser, a 32-bit program, stores its identifier in the 32-bit view
// of HKEY_LOCAL_MACHINE\SOFTWARE; both builds read it from there. The 64-bit
// view's value is written first, so where both views are one (32-bit
// Windows) the 32-bit value is the one left.
TEST_F(StoredIdTest, MachineValueComesFromThe32BitView) {
  for (REGSAM view : {REGSAM{KEY_WOW64_64KEY}, REGSAM{KEY_WOW64_32KEY}}) {
    HKEY raw = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE | view, nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    const std::wstring text = view == KEY_WOW64_64KEY ? L"sixty-four" : L"thirty-two";
    // The byte count takes in the closing null: "thirty-two" has 10 characters, so (10 + 1) * 2 =
    // 22 bytes.
    EXPECT_EQ(::RegSetValueExW(raw, L"MachineIDEx", 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    ::RegCloseKey(raw);
  }
  EXPECT_EQ(Read(), "thirty-two");
  // The test's key of the other view goes too.
  DeleteRegistryTree(HKEY_LOCAL_MACHINE, path_);
  ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_WOW64_64KEY, 0);
  ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\ZarnReporterTests", KEY_WOW64_64KEY, 0);
}

TEST_F(StoredIdTest, ValueNamesAreSeparate) {
  Set(HKEY_CURRENT_USER, L"ex-value", REG_SZ, L"MachineIDEx");
  Set(HKEY_CURRENT_USER, L"plain-value", REG_SZ, L"MachineID");
  EXPECT_EQ(Read(L"MachineIDEx"), "ex-value");
  EXPECT_EQ(Read(L"MachineID"), "plain-value");
}

TEST_F(StoredIdTest, ExpandedAndConvertedToUtf8) {
  ::SetEnvironmentVariableW(L"ZR_TEST_MACHINE", L"box7");
  // Expansion uses this process's environment, so the variable has to be set before the read.
  Set(HKEY_CURRENT_USER, L"id-%ZR_TEST_MACHINE%", REG_EXPAND_SZ);
  EXPECT_EQ(Read(), "id-box7");
  Set(HKEY_CURRENT_USER, L"\u00e9-\u20ac");
  EXPECT_EQ(Read(), "\xc3\xa9-\xe2\x82\xac");
  Set(HKEY_CURRENT_USER, std::wstring(L"a") + wchar_t(0xDC00) + L"b");
  // The lone low surrogate becomes U+FFFD, in UTF-8 the bytes EF BF BD. The literal is split
  // because b is a hex digit and would otherwise join the last escape.
  EXPECT_EQ(Read(), "a\xef\xbf\xbd" "b");
}

// Reading isn't free of effects: it creates the key under both roots even when it finds nothing,
// but must put no value or subkey in it.
TEST_F(StoredIdTest, NothingStoredGivesEmptyAndLeavesEmptyKeys) {
  EXPECT_EQ(Read(), "");
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    EXPECT_TRUE(RegistryKeyExists(root, path_));
    HKEY raw = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(root, path_.c_str(), 0, KEY_READ | kBrowserKeysView, &raw),
              ERROR_SUCCESS);
    // Starting from 99 shows that the zeros below come from the query and not from the variables.
    DWORD values = 99, subkeys = 99;
    EXPECT_EQ(::RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                 &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(subkeys, 0u);
    ::RegCloseKey(raw);
  }
}

// The calling thread runs with the Administrators group for deny only, as a
// process without administrator rights does; reverted on destruction.
class WithoutAdministratorRights {
 public:
  // Takes the process token, makes a copy with the group for deny only, turns that into an
  // impersonation token and puts it on this thread. A failure on the way leaves active_ false, so
  // callers must check active().
  WithoutAdministratorRights() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &raw)) return;
    // The wrappers close their tokens on each return path. After success too, as the thread keeps
    // its own reference to the token it was given.
    UniqueKernelHandle process_token(raw);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Two parts below the NT authority name the built-in Administrators group, S-1-5-32-544.
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                    0, 0, 0, 0, 0, 0, &admins)) {
      return;
    }
    SID_AND_ATTRIBUTES deny_only = {admins, 0};
    HANDLE restricted = nullptr;
    BOOL made = ::CreateRestrictedToken(process_token.get(), 0, 1, &deny_only, 0, nullptr, 0,
                                        nullptr, &restricted);
    ::FreeSid(admins);
    if (!made) return;
    UniqueKernelHandle restricted_token(restricted);
    HANDLE impersonation = nullptr;
    // Restricting a process token gives another primary token, and a thread accepts only an
    // impersonation token.
    if (!::DuplicateToken(restricted_token.get(), SecurityImpersonation, &impersonation)) return;
    UniqueKernelHandle impersonation_token(impersonation);
    active_ = ::SetThreadToken(nullptr, impersonation_token.get()) != 0;
  }
  ~WithoutAdministratorRights() {
    // Reverting without having set a token would end an impersonation begun by someone else.
    if (active_) ::RevertToSelf();
  }
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

TEST_F(StoredIdTest, WithoutAdministratorRightsOnlyTheUserValueIsSeen) {
  Set(HKEY_LOCAL_MACHINE, L"machine-wide");
  Set(HKEY_CURRENT_USER, L"per-user");
  // Comes after both values are written, as the machine one needs the rights given up here. It is
  // destroyed at the end of the test body, so the fixture's cleanup has full rights again.
  WithoutAdministratorRights restricted;
  ASSERT_TRUE(restricted.active());
  HKEY probe = nullptr;
  // Asks for the key with read and write rights under the restricted token. Where the system
  // grants them anyway, the user's value can't be shown to take over, so the test is skipped.
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0,
                        KEY_READ | KEY_WRITE | kBrowserKeysView, nullptr, &probe,
                        nullptr) == ERROR_SUCCESS) {
    ::RegCloseKey(probe);
    GTEST_SKIP() << "writing rights under HKEY_LOCAL_MACHINE are granted without "
                    "administrator rights: see tests/wine-gaps.md, restricted tokens";
  }
  EXPECT_EQ(Read(), "per-user");
}

// The program's own key, shared with every test program: under the lock,
// cleared before and after each test, also when an assertion ends it early.
class StoredMachineId : public ::testing::Test {
 protected:
  // Members are built before this body and destroyed after the destructor's, so lock_ is held
  // during both clearings.
  StoredMachineId() { Clear(); }
  ~StoredMachineId() override { Clear(); }
  void Clear() {
    DeleteRegistryTree(HKEY_LOCAL_MACHINE, key);
    DeleteRegistryTree(HKEY_CURRENT_USER, key);
  }
  RegistryTestLock lock_;
  const std::wstring key = L"SOFTWARE\\ZarnBrowserPID";
};

TEST_F(StoredMachineId, ProgramKeyUnderBothRoots) {

  // These first reads create the key under both roots, which the two checks after them rely on.
  EXPECT_EQ(ReadMachineIdEx(), "");
  EXPECT_EQ(ReadMachineId(), "");
  EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, key));
  EXPECT_TRUE(RegistryKeyExists(HKEY_LOCAL_MACHINE, key));

  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, key, L"MachineIDEx", L"user-ex"));
  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, key, L"MachineID", L"user-plain"));
  EXPECT_EQ(ReadMachineIdEx(), "user-ex");
  EXPECT_EQ(ReadMachineId(), "user-plain");
  ASSERT_TRUE(SetRegistryString(HKEY_LOCAL_MACHINE, key, L"MachineIDEx", L"machine-ex"));
  EXPECT_EQ(ReadMachineIdEx(), "machine-ex");
  // The root is chosen for each value and not for the key as a whole: a machine-wide MachineIDEx
  // leaves MachineID to the user's root.
  EXPECT_EQ(ReadMachineId(), "user-plain");

}

// What goes into report names: the stored value of the job's name, widened,
// or the adapter identifier when none is stored.
TEST_F(StoredMachineId, IdentifierForReportNames) {

  // Asked for rather than fixed, as it depends on the computer. It stays empty where no PCI
  // adapter is found, and the comparisons still hold.
  std::wstring adapter;
  ASSERT_TRUE(AdapterMachineId(&adapter));
  EXPECT_EQ(MachineIdentifier(kCrashMachineIdValue), adapter);
  EXPECT_EQ(MachineIdentifier(kLogMachineIdValue), adapter);

  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, key, L"MachineIDEx", L"crash-id"));
  EXPECT_EQ(MachineIdentifier(kCrashMachineIdValue), L"crash-id");
  // The two jobs don't share a value: with only MachineIDEx stored, the log job still gets the
  // adapter's address.
  EXPECT_EQ(MachineIdentifier(kLogMachineIdValue), adapter);
  ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, key, L"MachineID", L"log-id"));
  EXPECT_EQ(MachineIdentifier(kLogMachineIdValue), L"log-id");

}

// A stored identifier goes into report names as it is stored, whatever the
// system code page; only a lone surrogate, which no name can carry, becomes
// U+FFFD.
TEST_F(StoredMachineId, NonAsciiIdentifierKeepsItsCharacters) {
  struct Row {
    std::wstring stored;
    std::wstring named;
  };
  // With 16-bit wchar_t, U+1F600 is a pair of surrogates and must come through whole, while the
  // single 0xD800 in the last row turns into 0xFFFD.
  const Row rows[] = {
      {L"Z\u00fcrich", L"Z\u00fcrich"},
      {L"\u65e5\u672c-\u6a5f\u68b0-7", L"\u65e5\u672c-\u6a5f\u68b0-7"},
      {L"caf\u00e9 \U0001F600", L"caf\u00e9 \U0001F600"},
      {L"plain-ascii-42", L"plain-ascii-42"},
      {std::wstring(L"a") + wchar_t(0xD800) + L"b", std::wstring(L"a") + wchar_t(0xFFFD) + L"b"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, key, L"MachineIDEx", row.stored));
    ASSERT_TRUE(SetRegistryString(HKEY_CURRENT_USER, key, L"MachineID", row.stored));
    EXPECT_EQ(MachineIdentifier(kCrashMachineIdValue), row.named);
    EXPECT_EQ(MachineIdentifier(kLogMachineIdValue), row.named);
  }
}

// --- the adapter identifier -----------------------------------------------

const wchar_t kClassKey[] =
    L"System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

struct Adapter {
  // Also the name of the adapter's key under kClassKey, which is how SetInstance ties a registry
  // value to a real adapter.
  std::string name;
  std::wstring address;  // 12 lower-case hex digits
};

// Keeps the system's order, which decides which adapter counts as first. A failing call gives an
// empty list.
std::vector<Adapter> ListAdapters() {
  std::vector<Adapter> out;
  ULONG size = 0;
  ::GetAdaptersInfo(nullptr, &size);
  // The first call only reports the size needed. If that is 0, one byte still gives the second
  // call a real buffer, and its failure then ends in the empty list.
  std::vector<unsigned char> buffer(size ? size : 1);
  auto* list = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  if (::GetAdaptersInfo(list, &size) != ERROR_SUCCESS) return out;
  for (const IP_ADAPTER_INFO* a = list; a; a = a->Next) {
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring hex;
    for (int i = 0; i < 6; ++i) {
      // High half first, so the byte 0x1b gives "1b" and six bytes give 12 digits.
      hex.push_back(kHex[a->Address[i] >> 4]);
      hex.push_back(kHex[a->Address[i] & 15]);
    }
    out.push_back(Adapter{a->AdapterName, hex});
  }
  return out;
}

// Widens byte by byte, which is right for ASCII only.
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Connection\PnpInstanceID values under the network class key of the
// private prefix, removed again afterwards; holds the registry lock.
class AdapterFixture : public ::testing::Test {
 protected:
  // Notes whether the class key was there before anything is written, so that the destructor
  // removes it only if the fixture made it. lock_ is declared first, so the look is already under
  // the lock.
  AdapterFixture() : class_key_existed_(RegistryKeyExists(HKEY_LOCAL_MACHINE, kClassKey)) {}
  ~AdapterFixture() override {
    for (const std::wstring& name : written_) {
      DeleteRegistryTree(HKEY_LOCAL_MACHINE, std::wstring(kClassKey) + L"\\" + name);
    }
    if (!class_key_existed_) DeleteRegistryTree(HKEY_LOCAL_MACHINE, kClassKey);
  }
  void SetInstance(const std::string& adapter, const void* data, DWORD bytes,
                   DWORD type = REG_SZ) {
    const std::wstring name = Wide(adapter);
    // Recorded before the write, so a key left by a write that fails halfway is removed too.
    written_.push_back(name);
    ASSERT_TRUE(SetRegistryValue(HKEY_LOCAL_MACHINE,
                                 std::wstring(kClassKey) + L"\\" + name + L"\\Connection",
                                 L"PnpInstanceID", type, data, bytes));
  }
  void SetInstance(const std::string& adapter, const std::wstring& text) {
    SetInstance(adapter, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  // Used between the cases of one test, so that values of the last case don't decide the next. The
  // class key itself stays until the destructor.
  void ClearInstances() {
    for (const std::wstring& name : written_) {
      DeleteRegistryTree(HKEY_LOCAL_MACHINE, std::wstring(kClassKey) + L"\\" + name);
    }
    written_.clear();
  }

  RegistryTestLock lock_;
  bool class_key_existed_;
  std::vector<std::wstring> written_;
};

const wchar_t kUsbPath[] = L"USB\\VID_0BDA&PID_8153\\000001";
const wchar_t kPciPath[] = L"PCI\\VEN_8086&DEV_15B8&SUBSYS_86721043&REV_00\\3&11583659&0&FE";

TEST_F(AdapterFixture, FirstPciAdapterAfterAUsbOne) {
  const std::vector<Adapter> adapters = ListAdapters();
  if (adapters.size() < 2) GTEST_SKIP() << "this machine lists fewer than two network adapters";
  SetInstance(adapters[0].name, kUsbPath);
  SetInstance(adapters[1].name, kPciPath);
  std::wstring id;
  EXPECT_TRUE(AdapterMachineId(&id));
  EXPECT_EQ(id, adapters[1].address);

  // A lower-case bus name is another bus.
  ClearInstances();
  // The match on the bus name is case-sensitive, so the first adapter is passed over and the
  // second one's address is expected.
  SetInstance(adapters[0].name, L"pci\\ven_8086&dev_15b8");
  SetInstance(adapters[1].name, kPciPath);
  id.clear();
  EXPECT_TRUE(AdapterMachineId(&id));
  EXPECT_EQ(id, adapters[1].address);

  // The first of two PCI adapters wins.
  ClearInstances();
  SetInstance(adapters[0].name, kPciPath);
  SetInstance(adapters[1].name, kPciPath);
  // Text already there must be replaced, not added to.
  id = L"previous";
  EXPECT_TRUE(AdapterMachineId(&id));
  EXPECT_EQ(id, adapters[0].address);
}

TEST_F(AdapterFixture, NoPciAdapterLeavesTheTextAndSucceeds) {
  const std::vector<Adapter> adapters = ListAdapters();
  for (const Adapter& adapter : adapters) SetInstance(adapter.name, L"ROOT\\NET\\0000");
  std::wstring id = L"unchanged";
  // Success doesn't mean that an adapter was found. The text is left as it was, so a caller has to
  // start from a known text to tell the two apart.
  EXPECT_TRUE(AdapterMachineId(&id));
  EXPECT_EQ(id, L"unchanged");
  ClearInstances();  // and with no Connection keys at all
  EXPECT_TRUE(AdapterMachineId(&id));
  EXPECT_EQ(id, L"unchanged");
}

TEST_F(AdapterFixture, IsPciAdapterTable) {
  // No real adapter has these names; IsPciAdapter is given the name alone, so a registry value is
  // enough.
  const std::string pci = "{ZR-TEST-PCI}", usb = "{ZR-TEST-USB}", lower = "{ZR-TEST-LOWER}",
                    bare = "{ZR-TEST-BARE}", binary = "{ZR-TEST-BINARY}", short3 = "{ZR-TEST-PC}",
                    oversized = "{ZR-TEST-LONG}", swd = "{ZR-TEST-SWD}";
  SetInstance(pci, kPciPath);
  SetInstance(usb, kUsbPath);
  SetInstance(lower, L"pci\\ven_8086");
  SetInstance(bare, L"PCI\\");
  // Seven narrow bytes with no closing null. The first four are PCI\, which is all the match
  // needs.
  SetInstance(binary, "PCI\\VEN", 7, REG_BINARY);  // the type is not looked at
  // Three bytes, one short of PCI\, so the missing backslash makes the answer false.
  SetInstance(short3, "PCI", 3, REG_BINARY);
  // The prefix fits, but 4 + 300 = 304 characters are too many, and an oversized value counts as
  // no PCI adapter.
  SetInstance(oversized, L"PCI\\" + std::wstring(300, L'x'));
  SetInstance(swd, L"SWD\\MSRRAS\\MS_NDISWANIP");

  const struct {
    const char* name;
    bool pci;
  } rows[] = {{pci.c_str(), true},        {usb.c_str(), false},     {lower.c_str(), false},
              {bare.c_str(), true},       {binary.c_str(), true},   {short3.c_str(), false},
              {oversized.c_str(), false}, {swd.c_str(), false},     {"{ZR-TEST-ABSENT}", false},
              {"", false}};
  for (const auto& row : rows) EXPECT_EQ(IsPciAdapter(row.name), row.pci) << row.name;
  EXPECT_FALSE(IsPciAdapter(nullptr));
  // A registry key name holds at most 255 characters, so neither name can exist. Both must give
  // false without overrunning anything built from the name.
  EXPECT_FALSE(IsPciAdapter(std::string(300, 'n').c_str()));
  EXPECT_FALSE(IsPciAdapter(std::string(40000, 'n').c_str()));
}

// --- the GUID text ---------------------------------------------------------

bool IsHexText(const std::wstring& text) {
  // The length is checked apart from the digits, as an empty text has no wrong character either.
  return text.size() == 32 &&
         text.find_first_not_of(L"0123456789abcdef") == std::wstring::npos;
}

TEST(RandomGuidText, ThirtyTwoLowerCaseDigitsEachTimeNew) {
  const std::wstring a = RandomGuidText();
  const std::wstring b = RandomGuidText();
  EXPECT_TRUE(IsHexText(a)) << a;
  EXPECT_TRUE(IsHexText(b)) << b;
  EXPECT_NE(a, b);
}

HRESULT WINAPI FixedGuid(GUID* guid) {
  *guid = GUID{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  return S_OK;
}

// Leaves the GUID unwritten, so the caller has nothing to use but the failed result.
HRESULT WINAPI FailingGuid(GUID*) { return E_FAIL; }

TEST(RandomGuidText, BytesInMemoryOrderAndAFailingSource) {
  ASSERT_TRUE(test::HookImport("ole32.dll", "CoCreateGuid", reinterpret_cast<void*>(&FixedGuid)));
  // The first three fields are little-endian in memory: 0x00112233 gives 33221100, 0x4455 gives
  // 5544 and 0x6677 gives 7766. The last eight bytes are an array and keep their order.
  EXPECT_EQ(RandomGuidText(), L"33221100554477668899aabbccddeeff");
  ASSERT_TRUE(
      test::HookImport("ole32.dll", "CoCreateGuid", reinterpret_cast<void*>(&FailingGuid)));
  // Both tokens are made while the source still fails; the real import goes back before they are
  // checked.
  const std::wstring a = RandomGuidText();
  const std::wstring b = RandomGuidText();
  ASSERT_TRUE(test::HookImport("ole32.dll", "CoCreateGuid", test::OriginalImport("CoCreateGuid")));
  EXPECT_TRUE(IsHexText(a));
  // A fixed text used in place of the failed GUID would make the two equal.
  EXPECT_NE(a, b);  // still a fresh token
}

}  // namespace
}  // namespace reporter

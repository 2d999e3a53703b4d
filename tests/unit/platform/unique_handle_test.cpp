/*
 * Runs the same typed tests over seven owning handle types, each paired with the system function
 * that closes its values. The fixture redirects that import to a recording function, and the tests
 * compare the shared list of closed values with the closes they expect. SetUp has to name the
 * close function before a close can run through the hook, because the recording function looks up
 * the original by that name. TearDown puts the original back, so one kind's hook does not reach
 * the next kind's tests.
 */
#include "platform/unique_handle.h"

#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "iat_hook.h"
#include "temp_dir.h"

namespace reporter {
namespace {

// Every close of this program, whatever the kind, in order. The recording
// close also clobbers the thread's last error, as a failing close would.
std::vector<void*> g_closed;
// Differs from both errors the tests set, so an owner that let a close change the last error would
// be noticed.
constexpr DWORD kClobbered = ERROR_INVALID_HANDLE;

// One recording replacement per close function: the value is noted, the
// original called, and the last error overwritten afterwards.
template <typename Result, typename Value>
struct RecordingClose {
  // Static because the system's calling signature has no room for a context. The kernel, file and
  // find kinds share one instantiation, BOOL with HANDLE, so the name must be set again for each
  // test: FindClose would otherwise be looked up as CloseHandle.
  static const char* function;
  static Result WINAPI Close(Value value) {
    g_closed.push_back(reinterpret_cast<void*>(value));
    using Original = Result(WINAPI*)(Value);
    // The caller still gets the original's result. The error is overwritten after this call, so
    // nothing the original does can hide it.
    const Result result = test::CallOriginal<Original>(function)(value);
    ::SetLastError(kClobbered);
    return result;
  }
};

// A real value of each kind.
HANDLE MakeEvent(const test::TempDir&) { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
HANDLE MakeFile(const test::TempDir& dir) {
  // Share mode 0 on a fixed name: a second open fails while the first handle is still open, so a
  // test has to close one value before it makes the next.
  return ::CreateFileW(dir.Sub(L"owned.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                       nullptr);
}
HANDLE MakeSearch(const test::TempDir& dir) {
  WIN32_FIND_DATAW data;
  // The wildcard matches even in an empty folder, which still lists its "." and ".." entries, so
  // no file is needed.
  return ::FindFirstFileW(dir.Sub(L"*").c_str(), &data);
}
HINTERNET MakeInternet(const test::TempDir&) {
  return ::InternetOpenW(L"test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
}
HKEY MakeKey(const test::TempDir&) {
  // The registry reports failure by return code, not through the key, so a failure is turned into
  // null for Make to notice.
  HKEY key = nullptr;
  return ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key) == ERROR_SUCCESS
             ? key
             : nullptr;
}
HGLOBAL MakeGlobal(const test::TempDir&) { return ::GlobalAlloc(GMEM_ZEROINIT, 64); }
HLOCAL MakeLocal(const test::TempDir&) { return ::LocalAlloc(LMEM_ZEROINIT, 64); }

// Named arrays, since a string literal cannot be a template argument, while an array with static
// storage can.
constexpr char kKernel32[] = "kernel32.dll";
constexpr char kWinInet[] = "wininet.dll";
constexpr char kAdvapi32[] = "advapi32.dll";
constexpr char kCloseHandle[] = "CloseHandle";
constexpr char kFindClose[] = "FindClose";
constexpr char kInternetCloseHandle[] = "InternetCloseHandle";
constexpr char kRegCloseKey[] = "RegCloseKey";
constexpr char kGlobalFree[] = "GlobalFree";
constexpr char kLocalFree[] = "LocalFree";

// One owner type, the import that closes its values, and how to make one.
template <typename OwnerType, typename Result, const char* Dll, const char* CloseName,
          typename OwnerType::Value (*MakeValue)(const test::TempDir&)>
struct Kind {
  using Owner = OwnerType;
  using Close = RecordingClose<Result, typename Owner::Value>;
  static constexpr const char* kDll = Dll;
  static constexpr const char* kClose = CloseName;
  static typename Owner::Value Make(const test::TempDir& dir) { return MakeValue(dir); }
};

using KernelKind = Kind<UniqueKernelHandle, BOOL, kKernel32, kCloseHandle, &MakeEvent>;
using FileKind = Kind<UniqueFileHandle, BOOL, kKernel32, kCloseHandle, &MakeFile>;
using FindKind = Kind<UniqueFindHandle, BOOL, kKernel32, kFindClose, &MakeSearch>;
using InternetKind = Kind<UniqueInternetHandle, BOOL, kWinInet, kInternetCloseHandle, &MakeInternet>;
using RegistryKind = Kind<UniqueRegistryHandle, LONG, kAdvapi32, kRegCloseKey, &MakeKey>;
using GlobalKind = Kind<UniqueGlobalMemory, HGLOBAL, kKernel32, kGlobalFree, &MakeGlobal>;
using LocalKind = Kind<UniqueLocalMemory, HLOCAL, kKernel32, kLocalFree, &MakeLocal>;

template <typename Result, typename Value>
const char* RecordingClose<Result, Value>::function = nullptr;

template <typename Kind>
class UniqueHandleTest : public ::testing::Test {
 protected:
  using Owner = typename Kind::Owner;
  using Value = typename Owner::Value;

  void SetUp() override {
    // The list outlives the fixture object, so closes of an earlier test are dropped here.
    g_closed.clear();
    Kind::Close::function = Kind::kClose;
    // Without the hook, the checks that nothing was closed would pass without watching anything,
    // so a failure ends the test here.
    ASSERT_TRUE(test::HookImport(Kind::kDll, Kind::kClose,
                                 reinterpret_cast<void*>(&Kind::Close::Close)))
        << Kind::kClose;
  }
  void TearDown() override {
    // Hooking with the original address undoes the hook. dir_ is destroyed after this, so its
    // cleanup does not pass through the recording close.
    test::HookImport(Kind::kDll, Kind::kClose, test::OriginalImport(Kind::kClose));
  }

  Value Make() {
    const Value value = Kind::Make(dir_);
    // An empty owner supplies the kind's own "none" value, whichever that is. EXPECT is used
    // because ASSERT cannot return from a function that has a result.
    EXPECT_NE(value, Owner().get()) << "no " << Kind::kClose << " value could be made";
    return value;
  }
  static void* Closed(Value value) { return reinterpret_cast<void*>(value); }

  test::TempDir dir_;
};

using Kinds = ::testing::Types<KernelKind, FileKind, FindKind, InternetKind, RegistryKind,
                               GlobalKind, LocalKind>;
TYPED_TEST_SUITE(UniqueHandleTest, Kinds);

TYPED_TEST(UniqueHandleTest, MoveOnly) {
  using Owner = typename TestFixture::Owner;
  // Checked at compile time: with a copyable owner, two owners could close one value.
  static_assert(!std::is_copy_constructible_v<Owner>);
  static_assert(!std::is_copy_assignable_v<Owner>);
  static_assert(std::is_nothrow_move_constructible_v<Owner>);
  static_assert(std::is_nothrow_move_assignable_v<Owner>);

  Owner first(this->Make());
  const auto value = first.get();
  Owner second(std::move(first));
  // The moved-from owner is read on purpose: if it still held the value, its destructor would
  // close it a second time.
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), value);
  Owner third;
  third = std::move(second);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(third.get(), value);
  EXPECT_TRUE(g_closed.empty());  // moving closes nothing
  // Only third owns the value by now, so exactly one close is expected although three owners
  // exist.
  third.reset();
  EXPECT_EQ(g_closed, std::vector<void*>{TestFixture::Closed(value)});
}

TYPED_TEST(UniqueHandleTest, NoneByDefault) {
  using Owner = typename TestFixture::Owner;
  {
    // Both the reset and the destructor at the end of this block run on an empty owner, and
    // neither may record a close.
    Owner none;
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(static_cast<bool>(none));
    none.reset();
    EXPECT_EQ(none.release(), Owner().get());
  }
  EXPECT_TRUE(g_closed.empty());  // none is never closed
}

TYPED_TEST(UniqueHandleTest, ResetClosesOnceAndKeepsTheLastError) {
  using Owner = typename TestFixture::Owner;
  const auto value = this->Make();
  {
    Owner owner(value);
    ASSERT_TRUE(owner.valid());
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    owner.reset();
    // The recording close left ERROR_INVALID_HANDLE behind, so this holds only if reset saved the
    // error and put it back.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(owner.valid());
  }
  // One entry, although the destructor ran after reset.
  EXPECT_EQ(g_closed, std::vector<void*>{TestFixture::Closed(value)});

  // The same on destruction, and a released value is not closed at all.
  const auto second = this->Make();
  {
    Owner owner(second);
    ::SetLastError(ERROR_ACCESS_DENIED);
  }
  // Must directly follow the block: another system call in between could change the error the
  // destructor left.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(g_closed.back(), TestFixture::Closed(second));
  const auto third = this->Make();
  // A count is compared rather than a value, because the system may give third the same number as
  // a handle closed earlier.
  const size_t closes = g_closed.size();
  {
    Owner owner(third);
    EXPECT_EQ(owner.release(), third);
  }
  EXPECT_EQ(g_closed.size(), closes);
  Owner(third).reset();  // closed here, by an owner again
  EXPECT_EQ(g_closed.back(), TestFixture::Closed(third));
}

}  // namespace
}  // namespace reporter

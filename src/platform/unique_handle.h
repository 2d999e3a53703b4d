// Move-only owners for the platform's handle kinds. Each kind carries its own
// invalid value and close call in a traits type, so a handle can never be
// closed with the wrong function or tested against the wrong "none".
// Closing keeps the thread's last-error value, so a caller can still read why
// the call that produced (or failed to produce) the handle failed.
//
// A kernel handle that the handle verifier tracks is held by OwnedHandle
// (platform/handle_verifier.h) instead: the verifier's record names the
// holder's address, so that owner can never move, while these move freely.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <type_traits>
#include <utility>

namespace reporter {

template <typename Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Value value) noexcept : value_(value) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Value get() const noexcept { return value_; }
  bool valid() const noexcept { return value_ != Traits::Invalid(); }
  explicit operator bool() const noexcept { return valid(); }

  Value release() noexcept {
    Value v = value_;
    value_ = Traits::Invalid();
    return v;
  }

  void reset(Value value = Traits::Invalid()) noexcept {
    if (valid()) {
      DWORD saved = ::GetLastError();
      Traits::Close(value_);
      ::SetLastError(saved);
    }
    value_ = value;
  }

 private:
  Value value_ = Traits::Invalid();
};

// Kernel objects whose "none" is NULL: processes, events, threads.
struct KernelHandleTraits {
  using Value = HANDLE;
  static Value Invalid() noexcept { return nullptr; }
  static void Close(Value v) noexcept { ::CloseHandle(v); }
};

// File handles, whose "none" is INVALID_HANDLE_VALUE.
struct FileHandleTraits {
  using Value = HANDLE;
  static Value Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Value v) noexcept { ::CloseHandle(v); }
};

// Directory searches from FindFirstFile*.
struct FindHandleTraits {
  using Value = HANDLE;
  static Value Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Value v) noexcept { ::FindClose(v); }
};

// WinInet root, connection, request and URL handles.
struct InternetHandleTraits {
  using Value = HINTERNET;
  static Value Invalid() noexcept { return nullptr; }
  static void Close(Value v) noexcept { ::InternetCloseHandle(v); }
};

// Registry keys: RegistryKey holds one, and the narrow-character adapter
// lookups own theirs directly.
struct RegistryHandleTraits {
  using Value = HKEY;
  static Value Invalid() noexcept { return nullptr; }
  static void Close(Value v) noexcept { ::RegCloseKey(v); }
};

// Memory from GlobalAlloc.
struct GlobalMemoryTraits {
  using Value = HGLOBAL;
  static Value Invalid() noexcept { return nullptr; }
  static void Close(Value v) noexcept { ::GlobalFree(v); }
};

// Memory from LocalAlloc, such as the array CommandLineToArgvW returns.
struct LocalMemoryTraits {
  using Value = HLOCAL;
  static Value Invalid() noexcept { return nullptr; }
  static void Close(Value v) noexcept { ::LocalFree(v); }
};

using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;
using UniqueFileHandle = UniqueHandle<FileHandleTraits>;
using UniqueFindHandle = UniqueHandle<FindHandleTraits>;
using UniqueInternetHandle = UniqueHandle<InternetHandleTraits>;
using UniqueRegistryHandle = UniqueHandle<RegistryHandleTraits>;
using UniqueGlobalMemory = UniqueHandle<GlobalMemoryTraits>;
using UniqueLocalMemory = UniqueHandle<LocalMemoryTraits>;

static_assert(!std::is_copy_constructible_v<UniqueFileHandle>);
static_assert(!std::is_copy_assignable_v<UniqueFileHandle>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFileHandle>);
static_assert(std::is_nothrow_move_assignable_v<UniqueInternetHandle>);

}  // namespace reporter

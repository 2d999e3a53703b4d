/*
 * Keeps a table of owned kernel handles and stops the process when a handle is taken twice, given
 * up by an owner that did not take it, or reported closing while still recorded. Taking a handle
 * stores it in its owner and adds a record; giving it up removes the record first and closes the
 * handle after. The table is read and changed under one recursive lock, which is created before
 * the verifier that uses it. Once checking is switched off, handles are still closed but no longer
 * looked up.
 */
#include "platform/handle_verifier.h"

#include <cstring>
#include <exception>
#include <new>

#include "platform/fatal_stop.h"

namespace reporter {
namespace {

// 32-bit: 3 * 4 + 4 = 16 bytes. 64-bit: 3 * 8 + 4 = 28, padded to 32 for alignment.
static_assert(sizeof(HandleRecord) == (sizeof(void*) == 4 ? 16 : 32),
              "three addresses and a thread id");

// 0: not created, 1: being created, anything else: the ready section. The
// word is as wide as an address, so the 64-bit build holds the whole one.
void* volatile g_lock_state = nullptr;
// Only compared, never dereferenced; an aligned section cannot have address 1.
void* const kLockBeingCreated = reinterpret_cast<void*>(1);
CRITICAL_SECTION g_lock_storage;

HandleVerifier* volatile g_verifier = nullptr;

class LockHolder {
 public:
  explicit LockHolder(CRITICAL_SECTION* lock) : lock_(lock) { ::EnterCriticalSection(lock_); }
  ~LockHolder() { ::LeaveCriticalSection(lock_); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

// Hands the address of a copy to code the optimiser cannot see into, so the
// copy stays in the stopped frame for a debugger or a memory dump.
__attribute__((noinline)) void KeepForInspection(const volatile void* copy) {
  // The empty asm takes the address and claims to touch memory, so the copy's fields must be
  // written before it.
  asm volatile("" : : "r"(copy) : "memory");
}

[[noreturn]] void StopWithRecord(const HandleRecord& record) {
  volatile HandleRecord copy;
  copy.owner = record.owner;
  copy.caller = record.caller;
  copy.site = record.site;
  copy.thread = record.thread;
  KeepForInspection(&copy);
  FatalStop();
}

// Must stay out of line: inlined, it would give its caller's return address instead of a place
// inside the caller.
__attribute__((noinline)) const void* CodeAddress() { return __builtin_return_address(0); }

uintptr_t AddressValue(const void* address) { return reinterpret_cast<uintptr_t>(address); }

uint32_t Read16(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

}  // namespace

uint32_t SuperFastHash(const void* data, int length) {
  if (length <= 0 || data == nullptr) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t hash = static_cast<uint32_t>(length);
  // Length 7, for example, makes one four-byte block and leaves a tail of 3.
  int remainder = length & 3;
  for (int blocks = length >> 2; blocks > 0; --blocks) {
    hash += Read16(p);
    uint32_t tmp = (Read16(p + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    p += 4;
    hash += hash >> 11;
  }
  switch (remainder) {
    case 3:
      hash += Read16(p);
      hash ^= hash << 16;
      // The odd last byte is sign-extended before the shift: 0x80 becomes 0xFFFFFF80, then
      // 0xFE000000. An unsigned byte would give different hashes.
      hash ^= static_cast<uint32_t>(static_cast<signed char>(p[2])) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += Read16(p);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += static_cast<uint32_t>(static_cast<signed char>(p[0]));
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

CRITICAL_SECTION* VerifierLock() {
  void* state = g_lock_state;
  if (state != nullptr && state != kLockBeingCreated) return static_cast<CRITICAL_SECTION*>(state);
  // Only the thread that swaps null for the marker initialises the section. It publishes the
  // address afterwards, so the others, yielding in the loop below, never enter an unfinished
  // section.
  if (::InterlockedCompareExchangePointer(&g_lock_state, kLockBeingCreated, nullptr) == nullptr) {
    ::InitializeCriticalSectionAndSpinCount(&g_lock_storage, 2000);
    ::InterlockedExchangePointer(&g_lock_state, &g_lock_storage);
    return &g_lock_storage;
  }
  while ((state = g_lock_state) == kLockBeingCreated) ::Sleep(0);
  return static_cast<CRITICAL_SECTION*>(state);
}

size_t HandleVerifier::HandleHash::operator()(HANDLE handle) const {
  // A handle is 4 or 8 bytes, so the hash runs over whole blocks and has no tail.
  unsigned char bytes[sizeof(handle)];
  std::memcpy(bytes, &handle, sizeof(handle));
  return SuperFastHash(bytes, sizeof(bytes));
}

// Current constructs the verifier while holding this same lock, so the call finds it ready and
// returns at once.
HandleVerifier::HandleVerifier() : lock_(VerifierLock()) {}

HandleVerifier* HandleVerifier::Current() {
  HandleVerifier* current = g_verifier;
  if (current) return current;

  // The main module's export names the verifier of the whole process; when
  // this code is the main module, that is our own (still empty) pointer.
  HandleVerifier* shared = nullptr;
  // Asked before the lock is taken, so no foreign code runs under it.
  if (HMODULE main_module = ::GetModuleHandleW(nullptr)) {
    using Getter = HandleVerifier* (*)();
    auto getter = reinterpret_cast<Getter>(
        reinterpret_cast<void (*)()>(::GetProcAddress(main_module, "GetHandleVerifier")));
    if (getter) shared = getter();
  }

  LockHolder hold(VerifierLock());
  // Another thread may have set it since the first look.
  if (!g_verifier) g_verifier = shared ? shared : new (std::nothrow) HandleVerifier();
  // Null when the allocation failed; the next call then tries again.
  return g_verifier;
}

bool HandleVerifier::CloseTrackedHandle(HANDLE handle) {
  if (!enabled_) {
    ::CloseHandle(handle);
    return true;
  }
  LockHolder hold(lock_);
  // The flag is set and cleared under the lock. If closing leads back to NoteHandleClosing on this
  // thread, the recursive lock lets it in and the flag makes it return; other threads wait until
  // the flag is down.
  closing_ = true;
  ::CloseHandle(handle);
  closing_ = false;
  return true;
}

void HandleVerifier::BeginTracking(HANDLE handle, const void* owner, const void* caller,
                                   const void* site) {
  if (!enabled_) return;
  HandleRecord record = {AddressValue(owner), AddressValue(caller), AddressValue(site),
                         static_cast<uint32_t>(::GetCurrentThreadId())};
  LockHolder hold(lock_);
  auto found = records_.find(handle);
  // The handle already has an owner, and the record kept for inspection is that first owner's.
  if (found != records_.end()) StopWithRecord(found->second);
  try {
    records_.emplace(handle, record);
  } catch (const std::exception&) {
    // A handle it cannot record would later look foreign; a verifier that
    // has lost track stops checking rather than stop the process wrongly.
    enabled_ = false;
  }
}

void HandleVerifier::EndTracking(HANDLE handle, const void* owner, const void*, const void*) {
  if (!enabled_) return;
  LockHolder hold(lock_);
  auto found = records_.find(handle);
  // No record exists to keep, so this stop carries none.
  if (found == records_.end()) FatalStop();
  // The record names the owner that took the handle, not the one now giving it up.
  if (found->second.owner != AddressValue(owner)) StopWithRecord(found->second);
  records_.erase(found);
}

// Nothing turns checking on again, and the records stay in the table unused.
void HandleVerifier::StopVerifying() { enabled_ = false; }

void HandleVerifier::NoteHandleClosing(HANDLE handle) {
  if (!enabled_) return;
  LockHolder hold(lock_);
  if (closing_) return;
  auto found = records_.find(handle);
  if (found != records_.end()) StopWithRecord(found->second);
}

// The return address is read here, not in TakeFrom, so that it names the code that took the
// handle.
OwnedHandle::OwnedHandle(HANDLE handle) { TakeFrom(handle, __builtin_return_address(0)); }

OwnedHandle::~OwnedHandle() {
  // Closing may change the last-error value, and a destructor can run between a failed call and
  // the caller's look at its error.
  DWORD saved = ::GetLastError();
  GiveUp(__builtin_return_address(0));
  ::SetLastError(saved);
}

__attribute__((noinline)) void OwnedHandle::Take(HANDLE handle) {
  TakeFrom(handle, __builtin_return_address(0));
}

__attribute__((noinline)) void OwnedHandle::Close() {
  DWORD saved = ::GetLastError();
  GiveUp(__builtin_return_address(0));
  ::SetLastError(saved);
}

void OwnedHandle::TakeFrom(HANDLE handle, const void* caller) {
  // Taking the handle already held must not close it under the holder.
  if (valid() && handle == handle_) return;
  DWORD saved = ::GetLastError();
  // The old handle goes first; if the new one is null or INVALID_HANDLE_VALUE, the owner is left
  // empty.
  GiveUp(caller);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    handle_ = handle;
    if (HandleVerifier* verifier = HandleVerifier::Current()) {
      verifier->BeginTracking(handle, this, caller, CodeAddress());
    }
  }
  ::SetLastError(saved);
}

void OwnedHandle::GiveUp(const void* caller) {
  if (!valid()) {
    handle_ = nullptr;
    return;
  }
  HANDLE handle = handle_;
  // Cleared before the calls below, so the owner no longer shows a handle that is being closed.
  handle_ = nullptr;
  if (HandleVerifier* verifier = HandleVerifier::Current()) {
    // The record must go before the handle closes: Windows may reuse the value at once, and
    // another thread taking it would then hit the stale record and stop.
    verifier->EndTracking(handle, this, caller, CodeAddress());
    verifier->CloseTrackedHandle(handle);
  } else {
    ::CloseHandle(handle);
  }
}

}  // namespace reporter

// It must not create the verifier: Current calls it in the main module, and creating through
// Current would recurse. C linkage keeps the plain name that GetProcAddress looks up.
extern "C" __declspec(dllexport) reporter::HandleVerifier* GetHandleVerifier() {
  return reporter::g_verifier;
}

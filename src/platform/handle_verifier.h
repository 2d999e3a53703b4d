// The process-wide tracker of owned kernel handles, shared with every module
// of the process through the exported GetHandleVerifier, and OwnedHandle, the
// owner that reports to it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <unordered_map>

namespace reporter {

// The published 32-bit string hash of that name, over `length` bytes.
uint32_t SuperFastHash(const void* data, int length);

// The one process-wide verifier lock: a recursive critical section made on
// first use (spin count 2000) and never deleted.
CRITICAL_SECTION* VerifierLock();

// Four 32-bit fields in the 32-bit build; in the 64-bit build the three
// addresses are whole 64-bit ones.
struct HandleRecord {
  uintptr_t owner;   // address of the OwnedHandle that took the handle
  uintptr_t caller;  // return address of the function that took it
  uintptr_t site;    // code address at which it was taken
  uint32_t thread;   // id of the thread that took it
};

class HandleVerifier {
 public:
  // The process-wide verifier, created on first use.
  static HandleVerifier* Current();

  // The slot order is part of the export's contract: other modules call
  // these through the object GetHandleVerifier returns.
  virtual bool CloseTrackedHandle(HANDLE handle);
  virtual void BeginTracking(HANDLE handle, const void* owner, const void* caller,
                             const void* site);
  virtual void EndTracking(HANDLE handle, const void* owner, const void* caller,
                           const void* site);
  virtual void StopVerifying();
  virtual void NoteHandleClosing(HANDLE handle);

 protected:
  HandleVerifier();
  // Never destroyed: it lives until the process ends.
  virtual ~HandleVerifier() = default;

 private:
  struct HandleHash {
    size_t operator()(HANDLE handle) const;
  };

  bool enabled_ = true;
  bool closing_ = false;
  CRITICAL_SECTION* lock_;
  std::unordered_map<HANDLE, HandleRecord, HandleHash> records_;
};

// Owns one kernel handle (null and INVALID_HANDLE_VALUE both mean none) and
// reports taking and giving it up to the verifier. The verifier's record
// names the holder's address, so it is neither copied nor moved: that is why
// it is an owner of its own beside the movable UniqueHandle
// (platform/unique_handle.h).
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle);
  ~OwnedHandle();
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  // Gives up any handle held, then takes `handle`; keeps the thread's
  // last-error value, so the caller can still read why a CreateFileW failed.
  void Take(HANDLE handle);
  // Gives up the handle: EndTracking, then CloseTrackedHandle. Keeps the
  // thread's last-error value too.
  void Close();

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  void TakeFrom(HANDLE handle, const void* caller);
  void GiveUp(const void* caller);

  HANDLE handle_ = nullptr;
};

}  // namespace reporter

// Returns the process-wide verifier, or null while none has been created.
extern "C" __declspec(dllexport) reporter::HandleVerifier* GetHandleVerifier();

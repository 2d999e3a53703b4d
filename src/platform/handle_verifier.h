// The process-wide tracker of owned kernel handles, shared with every module
// of the process through the exported GetHandleVerifier, and OwnedHandle, the
// owner that reports to it.
#pragma once

#include <windows.h>

#include <cstdint>

namespace reporter {

struct HandleRecord {
  uint32_t owner;   // address of the OwnedHandle that took the handle
  uint32_t caller;  // return address of the function that took it
  uint32_t site;    // code address at which it was taken
  uint32_t thread;  // id of the thread that took it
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
  virtual ~HandleVerifier() = default;
};

// Owns one kernel handle (null and INVALID_HANDLE_VALUE both mean none) and
// reports taking and giving it up to the verifier. Move-only.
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
  // Gives up the handle: EndTracking, then CloseTrackedHandle.
  void Close();

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace reporter

// Returns the process-wide verifier, or null while none has been created.
extern "C" __declspec(dllexport) reporter::HandleVerifier* GetHandleVerifier();

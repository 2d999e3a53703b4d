/*
 * Sets an event that already exists under a given name; it opens the event and never creates one.
 */
#include "platform/named_event.h"

#include <windows.h>

#include "platform/unique_handle.h"

namespace reporter {

bool SetNamedEvent(const std::wstring& name) {
  if (name.empty()) return false;
  UniqueKernelHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  return event && ::SetEvent(event.get());
}

}  // namespace reporter

// Signalling the browser through an event it named and created.
#pragma once

#include <string>

namespace reporter {

// Opens the event of that name with the one right that setting needs, sets
// it and closes it again. An empty name, or an event that cannot be opened,
// does nothing; true when the event was set.
bool SetNamedEvent(const std::wstring& name);

}  // namespace reporter

// The process's environment variables.
#pragma once

#include <string>

namespace reporter {

// The value of the variable `name`, or empty when it is not set (or set
// empty, or changed under the call too often to be read whole). May throw
// std::bad_alloc.
std::wstring EnvironmentValue(const wchar_t* name);

}  // namespace reporter

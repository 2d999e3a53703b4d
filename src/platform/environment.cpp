#include "platform/environment.h"

#include <windows.h>

namespace reporter {

std::wstring EnvironmentValue(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  // Another thread may lengthen the value between the calls; three tries
  // are plenty for a variable nobody is changing.
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD length =
        ::GetEnvironmentVariableW(name, &value[0], static_cast<DWORD>(value.size()));
    if (length == 0) return std::wstring();
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.assign(length, L'\0');  // the size it needs, terminator included
  }
  return std::wstring();
}

}  // namespace reporter

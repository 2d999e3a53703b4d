// The program's only diagnostic output: warnings on standard error, as
// UTF-16. A console gets them as text; a file or pipe gets the UTF-16LE
// bytes themselves.
#pragma once

#include <string_view>

namespace reporter {

void WriteStandardError(std::wstring_view text);

}  // namespace reporter

// Standard error redirected into a file while a test's action runs.
#pragma once

#include <functional>
#include <string>

namespace reporter::test {

// Runs `action` with standard error going to a fresh file and returns the
// bytes it wrote there.
std::string CaptureStandardError(const std::function<void()>& action);

// The UTF-16LE bytes of `text`, as a file receives the program's warnings.
std::string Utf16Bytes(const std::wstring& text);

}  // namespace reporter::test

// The program's settings file: reporter.ini beside the executable, section
// [Settings]. Each setting has a built-in value, fixed when the program is
// configured, that a key of the same name (in any case) overrides. An absent
// file or key keeps the built-in value.
#pragma once

#include <cstdint>
#include <string>

namespace reporter {

// reporter.ini in the executable's folder, or empty when the executable's
// path cannot be had. May throw std::bad_alloc.
std::wstring SettingsFilePath();

// A text setting. A key present with an empty value overrides the built-in
// value with the empty text. May throw std::bad_alloc.
std::wstring ReadTextSetting(const std::wstring& ini, const wchar_t* key, const wchar_t* built_in);
std::wstring ReadTextSetting(const wchar_t* key, const wchar_t* built_in);

// A number setting: a plain decimal number from `lowest` to `highest`; any
// other value, an empty one included, keeps the built-in value. Never throws.
uint32_t ReadNumberSetting(const std::wstring& ini, const wchar_t* key, uint32_t built_in,
                           uint32_t lowest, uint32_t highest) noexcept;
uint32_t ReadNumberSetting(const wchar_t* key, uint32_t built_in, uint32_t lowest,
                           uint32_t highest) noexcept;

}  // namespace reporter

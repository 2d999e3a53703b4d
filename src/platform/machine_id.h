// The machine identifier and the random token that go into report names.
#pragma once

#include <string>

namespace reporter {

// The stored identifiers' value names: crash reports and log reports.
constexpr wchar_t kCrashMachineIdValue[] = L"MachineIDEx";
constexpr wchar_t kLogMachineIdValue[] = L"MachineID";

// The identifier that goes into report names: the stored value of that name
// as stored (its UTF-8 form widened as UTF-8), else the first PCI adapter's
// address, else empty.
std::wstring MachineIdentifier(const wchar_t* value_name);

// The stored identifier "MachineIDEx" / "MachineID" of
// SOFTWARE\ZarnBrowserPID (HKEY_LOCAL_MACHINE first, then
// HKEY_CURRENT_USER), as UTF-8; empty when none is stored.
std::string ReadMachineIdEx();
std::string ReadMachineId();
std::string ReadStoredMachineId(const wchar_t* value_name);
// The same lookup under another key path, so tests need not share the real key.
std::string ReadStoredMachineIdAt(const wchar_t* key_path, const wchar_t* value_name);

// Fills `out` with the 12 hex digits of the first PCI adapter's address;
// `out` is untouched when no adapter qualifies. False only when the adapter
// list cannot be obtained.
bool AdapterMachineId(std::wstring* out);
bool IsPciAdapter(const char* adapter_name);

// 32 lower-case hex digits of a new GUID, bytes in their in-memory order.
std::wstring RandomGuidText();

}  // namespace reporter

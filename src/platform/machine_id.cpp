/*
 * Finds an identifier for this machine and makes random text. A stored registry value comes first;
 * without one, the hardware address of the first adapter on the PCI bus is used, and if that fails
 * too the result is empty. The registry and adapter lookups report failure through empty strings
 * or false, so a caller must be ready for an empty identifier.
 */
#include "platform/machine_id.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/registry_key.h"
#include "platform/text.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

constexpr wchar_t kStoredIdKey[] = L"SOFTWARE\\ZarnBrowserPID";
constexpr char kNetworkClassKey[] =
    "System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr size_t kConnectionPathBytes = 261;
constexpr DWORD kInstanceIdBytes = 260;

}  // namespace

std::wstring MachineIdentifier(const wchar_t* value_name) {
  // Stored as UTF-16 and read back as UTF-8: widened as UTF-8 it is the
  // value as stored, whatever the system code page.
  const std::string stored = ReadStoredMachineId(value_name);
  if (!stored.empty()) return Utf8ToUtf16(stored);
  std::wstring adapter;
  // The result can be ignored, since the text stays empty unless an adapter is found.
  AdapterMachineId(&adapter);
  return adapter;
}

std::string ReadMachineIdEx() { return ReadStoredMachineId(kCrashMachineIdValue); }

std::string ReadMachineId() { return ReadStoredMachineId(kLogMachineIdValue); }

std::string ReadStoredMachineId(const wchar_t* value_name) {
  return ReadStoredMachineIdAt(kStoredIdKey, value_name);
}

std::string ReadStoredMachineIdAt(const wchar_t* key_path, const wchar_t* value_name) {
  try {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      // The writing rights create the key where it is missing; without
      // administrator rights the machine-wide root gives no handle at all.
      RegistryKey key(root, key_path, KEY_READ | KEY_WRITE | kBrowserKeysView);
      if (!key.valid()) continue;
      std::wstring text;
      // The status is not needed: a failed read leaves the text empty, and a missing or empty
      // value moves the search on to the next root.
      key.ReadString(value_name, &text);
      if (!text.empty()) return Utf16ToUtf8Replacing(text);
    }
  } catch (const std::exception&) {
  }
  return std::string();
}

bool AdapterMachineId(std::wstring* out) {
  ULONG size = 0;
  ::GetAdaptersInfo(nullptr, &size);
  UniqueGlobalMemory memory(::GlobalAlloc(GMEM_ZEROINIT, size));
  if (!memory) return false;
  auto* list = static_cast<IP_ADAPTER_INFO*>(memory.get());
  // The list may have grown since it was measured; that counts as failure, with no second try.
  if (::GetAdaptersInfo(list, &size) != ERROR_SUCCESS) return false;
  for (const IP_ADAPTER_INFO* adapter = list; adapter; adapter = adapter->Next) {
    if (!IsPciAdapter(adapter->AdapterName)) continue;
    const BYTE* a = adapter->Address;
    // Bytes 00 1A 2B 3C 4D 5E give "001a2b3c4d5e"; the zero padding keeps the length at 12.
    std::wstring text = FormatWide(L"%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    if (out) out->swap(text);
    return true;
  }
  // Having no PCI adapter is not a failure: the list was read and the output is left as it was.
  return true;
}

bool IsPciAdapter(const char* adapter_name) {
  if (!adapter_name) return false;
  HKEY raw = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kNetworkClassKey, 0, KEY_READ, &raw) != ERROR_SUCCESS) {
    return false;
  }
  UniqueRegistryHandle class_key(raw);

  // Holds first the key path and later the value read from that key.
  char buffer[kConnectionPathBytes] = {};
  int length = std::snprintf(buffer, sizeof(buffer), "%s\\Connection", adapter_name);
  // A name too long for the path cannot name an adapter's key.
  if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer)) return false;
  raw = nullptr;
  if (::RegOpenKeyExA(class_key.get(), buffer, 0, KEY_READ, &raw) != ERROR_SUCCESS) return false;
  UniqueRegistryHandle connection(raw);

  DWORD bytes = kInstanceIdBytes;
  // The buffer still holds the path beyond what this call writes, so the byte count is tested
  // before the prefix is compared.
  if (::RegQueryValueExA(connection.get(), "PnpInstanceID", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS) {
    return false;
  }
  // Device paths are compared as stored: "pci\" is another bus name.
  return bytes >= 4 && std::memcmp(buffer, "PCI\\", 4) == 0;
}

std::wstring RandomGuidText() {
  GUID guid = {};
  // If no GUID can be made, all 16 bytes are filled at random instead.
  if (FAILED(::CoCreateGuid(&guid))) FillRandomBytes(&guid, sizeof(guid));
  static const wchar_t kDigits[] = L"0123456789abcdef";
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&guid);
  // No room for a terminator, so the length is passed explicitly when the string is built.
  wchar_t text[32];
  for (size_t i = 0; i < sizeof(guid); ++i) {
    // High half first: byte 0x4F becomes "4" and then "f".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  try {
    return std::wstring(text, 32);
  } catch (const std::exception&) {
    return std::wstring();
  }
}

}  // namespace reporter

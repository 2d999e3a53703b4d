/*
 * Finds an import of the running executable through its PE headers in memory and overwrites that
 * one address, so calls made through it reach the replacement. The address found there goes into a
 * static table keyed by function name alone, from which it is later handed back. Other modules
 * have import tables of their own and are not affected.
 */
#include "iat_hook.h"

#include <windows.h>

#include <cstring>
#include <string>

namespace reporter::test {
namespace {

struct Saved {
  std::string name;
  void* original = nullptr;
};
Saved g_saved[16];

void Remember(const char* function, void* original) {
  for (Saved& slot : g_saved) {
    // A second hook of the same name finds the earlier replacement in the slot, which must not be
    // saved as the original.
    if (slot.name == function) return;
    if (slot.name.empty()) {
      slot.name = function;
      slot.original = original;
      return;
    }
  }
}

}  // namespace

bool HookImport(const char* dll, const char* function, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!dir.VirtualAddress) return false;
  for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       desc->Name; ++desc) {
    if (::lstrcmpiA(reinterpret_cast<const char*>(base + desc->Name), dll) != 0) continue;
    // The loader fills the FirstThunk array with addresses, so the names come from the parallel
    // OriginalFirstThunk array when there is one.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD old = 0;
      if (!::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &old)) {
        return false;
      }
      // Saved before the swap, so a replacement called at once from another thread finds its
      // original.
      Remember(function, reinterpret_cast<void*>(slots->u1.Function));
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      ::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), old, &old);
      return true;
    }
  }
  return false;
}

void* OriginalImport(const char* function) {
  for (const Saved& slot : g_saved) {
    if (slot.name == function) return slot.original;
  }
  return nullptr;
}

}  // namespace reporter::test

/* A DLL whose DllMain gives up with abort() as it is loaded: the failure
 * comes with the loader lock held. */
#include <windows.h>

#include <stdlib.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) abort();
  return TRUE;
}

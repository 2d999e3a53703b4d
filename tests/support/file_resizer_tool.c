/* Sets the length of a file that another process may be reading, the way any
 * other writer on the machine may: a cut, or a growth by zeros, through a
 * handle that shares reading and writing.
 *
 *   file_resizer.exe <path> <bytes>
 *
 * Exit status 0 when the file has the new length. */
#include <windows.h>
#include <stdlib.h>

int wmain(int argc, wchar_t** argv) {
  HANDLE file;
  LARGE_INTEGER length;
  if (argc != 3) return 2;
  file = CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                     OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 3;
  length.QuadPart = (LONGLONG)_wcstoui64(argv[2], NULL, 10);
  if (!SetFilePointerEx(file, length, NULL, FILE_BEGIN) || !SetEndOfFile(file)) return 4;
  CloseHandle(file);
  return 0;
}

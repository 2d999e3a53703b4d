# Cross build for 64-bit Windows (x86-64), the program a 64-bit browser ships.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(REPORTER_TARGET_TRIPLE x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-posix.cmake")

# Test programs run under Wine through this wrapper, in the 64-bit prefix
# whatever prefix the caller uses for 32-bit programs (no dialogs either).
set(CMAKE_CROSSCOMPILING_EMULATOR env -u WINEPREFIX WINEARCH=win64
    "${REPORTER_REPO_ROOT}/scripts/wine-run")

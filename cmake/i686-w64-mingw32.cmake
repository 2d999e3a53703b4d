# Cross build for 32-bit Windows (i686), the program every browser of that
# width ships.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(REPORTER_TARGET_TRIPLE i686-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-posix.cmake")

# Test programs run under Wine through this wrapper (private prefix, no dialogs).
set(CMAKE_CROSSCOMPILING_EMULATOR "${REPORTER_REPO_ROOT}/scripts/wine-run")

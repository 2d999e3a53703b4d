# The part both toolchain files share: a cross build for Windows with the
# posix thread model of mingw-w64 (GoogleTest needs it for std::mutex), for
# the target named by REPORTER_TARGET_TRIPLE.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER   ${REPORTER_TARGET_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${REPORTER_TARGET_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${REPORTER_TARGET_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${REPORTER_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

get_filename_component(REPORTER_REPO_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

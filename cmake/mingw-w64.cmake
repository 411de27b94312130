# Shared part of the mingw-w64 cross tool chains. The including file sets
# MARLO_MINGW_TARGET (the target triplet) and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)

# The POSIX thread model, so that std::thread and std::mutex work; its
# winpthread is linked statically with libgcc and libstdc++ below.
find_program(CMAKE_C_COMPILER NAMES ${MARLO_MINGW_TARGET}-gcc-posix ${MARLO_MINGW_TARGET}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${MARLO_MINGW_TARGET}-g++-posix ${MARLO_MINGW_TARGET}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${MARLO_MINGW_TARGET}-windres)
if(NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "${MARLO_MINGW_TARGET}-g++ not found (Debian: g++-mingw-w64-*)")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${MARLO_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: no libgcc, libstdc++ or winpthread DLL to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# 64-bit Windows with mingw-w64 (Debian: g++-mingw-w64-x86-64). scripts/test-windows
# uses it where the machine cannot run 32-bit x86 code, not even under Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(MARLO_MINGW_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# 32-bit Windows with mingw-w64 (Debian: g++-mingw-w64-i686):
#   cmake -S . -B build-win --toolchain cmake/toolchain-i686-w64-mingw32.cmake -DMARLO_GUI=OFF
set(CMAKE_SYSTEM_PROCESSOR x86)
set(MARLO_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

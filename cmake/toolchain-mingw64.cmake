# Cross-compiling for 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix);
# the test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CANHUB_TOOL_PREFIX x86_64-w64-mingw32-)
# The C runtime every binary of the build imports: msvcrt.dll, the compiler's default here.
# toolchain-mingw64-ucrt.cmake builds against the Universal C Runtime instead.
set(CANHUB_C_RUNTIME msvcrt)

find_program(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
find_program(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
find_program(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "x86_64-w64-mingw32-g++-posix not found: apt-get install g++-mingw-w64-x86-64-posix")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

find_program(CANHUB_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT CANHUB_WINE)
  message(FATAL_ERROR "/usr/lib/wine/wine64 not found: apt-get install wine64")
endif()
# The emulator is a small wrapper (made in tests/) that points Wine at the virtual adapter.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

# 64-bit Windows build of the same sources. Machines whose kernel cannot run
# 32-bit Linux processes run Wine's 32-bit half only under emulation, far too
# slowly for a test suite; the Windows tests therefore run this build under
# wine64. It keeps the Windows conventions that matter (32-bit CK_ULONG, 1-byte
# packing, Win32 API); the 32-bit layout is checked when the i686 build compiles.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Toolchain file of the Windows cross-compile check: Debian's mingw-w64 g++
# for 64-bit Windows. CMakeLists.txt then takes cmake/windows-cross.cmake in
# place of FindPython (give -DTANDEM_CROSS_PYTHON_INCLUDE=<3.12 include dir>).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_DLLTOOL x86_64-w64-mingw32-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(TANDEM_WINDOWS_CROSS ON)

# Cross-building for Windows x64 with Debian's MinGW-w64 (posix thread model, so std::thread
# works). TAVRIN_WIN_DEPS names the prefix holding the static libcurl/libarchive that
# scripts/windows-deps.sh builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{TAVRIN_WIN_DEPS} AND NOT TAVRIN_WIN_DEPS)
  set(TAVRIN_WIN_DEPS "$ENV{TAVRIN_WIN_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH ${TAVRIN_WIN_DEPS} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Without -static the executables need MinGW's libstdc++/libgcc/winpthread DLLs and stop before
# main when those are missing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Run checks of cross-builds go through Wine when it is there; CMake 3.25 fails on try_run
# results left unset otherwise.
if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()

# Cross-compiles the Windows agent (zorvi.exe) with Debian's mingw-w64, the -posix variant of
# the compiler (its libstdc++ has std::thread and std::mutex). The runtime is linked in
# statically, so that zorvi.exe needs no DLL that Windows does not ship.
#
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/toolchain-mingw64.cmake
#
# scripts/build-windows does this and also supplies OpenSSL (OPENSSL_ROOT_DIR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZORVI_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${ZORVI_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${ZORVI_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${ZORVI_MINGW_TRIPLE}-windres REQUIRED)

# Headers and libraries of the target only from the mingw tree (and from the prefixes that the
# build names, OpenSSL's); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ZORVI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 and later; the lean windows.h (no winsock 1, which clashes with winsock2.h); no
# min/max macros over std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                        __USE_MINGW_ANSI_STDIO=1)

# libgcc, libstdc++ and winpthread linked in: zorvi.exe then needs only the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run through Wine. Debian's wine64 package puts its loader outside PATH (the
# `wine` package adds the wrapper).
find_program(ZORVI_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(ZORVI_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORVI_WINE})
endif()

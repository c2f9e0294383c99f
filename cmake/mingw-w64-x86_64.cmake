# Cross-compiling for Windows x64 on Debian with mingw-w64. The posix-thread
# compilers are named explicitly: the win32-thread ones lack std::mutex and
# std::thread, which JUCE needs.
#
# VELTARO_WINDOWS_DEPS: prefix holding the libraries built for the target
# (libusb-1.0, libpng, libjpeg); searched before the mingw-w64 sysroot.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELTARO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELTARO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELTARO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELTARO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VELTARO_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELTARO_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELTARO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${VELTARO_MINGW_TRIPLE})
if(VELTARO_WINDOWS_DEPS)
    list(PREPEND CMAKE_FIND_ROOT_PATH ${VELTARO_WINDOWS_DEPS})
    # pkg-config must see the target's .pc files only, never the host's.
    set(ENV{PKG_CONFIG_LIBDIR} "${VELTARO_WINDOWS_DEPS}/lib/pkgconfig:/usr/${VELTARO_MINGW_TRIPLE}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the compiler's own runtimes go in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Cross-compiling for 64-bit ARM Linux (Debian's arm64) on Debian with
# crossbuild-essential-arm64 and the :arm64 development packages (multiarch:
# the target's libraries lie in /usr/lib/aarch64-linux-gnu beside the build
# machine's, so no sysroot is needed). JUCE's package is the build machine's:
# its headers are the same for every processor, and its juceaide runs here.
# The programs built with this run here under qemu-user.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VELTARO_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VELTARO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VELTARO_CROSS_TRIPLE}-g++)
# pkg-config for the target: it reads the target's .pc files only.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${VELTARO_CROSS_TRIPLE}-pkg-config CACHE FILEPATH "")
# What CTest (and test discovery) runs the target's programs with; without a
# registered binfmt handler, the emulator is named. It finds the target's
# loader and libraries where multiarch put them (/lib/ld-linux-aarch64.so.1).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)

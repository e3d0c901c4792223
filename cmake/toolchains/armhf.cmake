# Linux, 32-bit ARM, hard-float: Debian's cross compiler with the :armhf
# multiarch packages (libraries in /usr/lib/arm-linux-gnueabihf, headers in
# /usr/include). Programs built here run through qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch puts the target's libraries beside the build machine's under /,
# so there is no separate sysroot; the architecture directory keeps them
# apart. Programs come from the build machine, everything else from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must see the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The loader of the cross toolchain (/usr/arm-linux-gnueabihf/lib), and its
# libc beside it: the :armhf packages install a newer libc.so.6 that the
# loader would otherwise find first, and a loader and libc of different
# builds break at exit (thread-local destructors). The other libraries come
# from /usr/lib/arm-linux-gnueabihf through qemu's fallback to real paths.
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)

# GCC notes on every std::vector of gmock matchers that the argument-passing
# ABI for such types changed in GCC 7.1; everything here is built by one
# compiler, so the note tells nothing.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

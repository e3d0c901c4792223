# Windows x86-64 with mingw-w64. The -posix compilers: the -win32 thread
# model has no std::mutex or std::thread in GCC 12.
#
# Third-party libraries are not packaged for this target; scripts/cross.sh
# builds them from Debian's sources into ROWPACK_WIN64_PREFIX (static
# libraries, so the extension DLL needs nothing beside it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT ROWPACK_WIN64_PREFIX)
  get_filename_component(ROWPACK_WIN64_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.deps/cross/win64" ABSOLUTE)
endif()
set(ROWPACK_WIN64_PREFIX "${ROWPACK_WIN64_PREFIX}" CACHE PATH "Prefix of the mingw-w64 builds of the third-party libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROWPACK_WIN64_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${ROWPACK_WIN64_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${ROWPACK_WIN64_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Everything static: libgcc, libstdc++ and winpthreads go into each binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# wine, with the DLLs the tests need on its search path and CRLF removed.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")

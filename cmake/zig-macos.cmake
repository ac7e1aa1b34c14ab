# Cross build of the macOS deliverables with zig (see `make dist`).
#   -DKESTRUN_MACOS_ARCH=x86_64|arm64   the Mac's architecture
#   -DKESTRUN_STAGING_DIR=<dir>         the staged curl, zlib and nlohmann headers, Duktape's files
# The source list is the project's own; this file only picks the compiler and the libraries.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11

# try_compile projects see this file too; hand them the two settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUN_MACOS_ARCH KESTRUN_STAGING_DIR)

# zig 0.11's linker signs ad hoc only for arm64 (which refuses unsigned code) and has no option to
# sign other output: toolchain/macho_sign.py signs the x86_64 binary after the link instead.
if(KESTRUN_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(_kestrun_zig_target x86_64-macos)
  set(KESTRUN_SIGN_AFTER_LINK ON)
elseif(KESTRUN_MACOS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(_kestrun_zig_target aarch64-macos)
  set(KESTRUN_SIGN_AFTER_LINK OFF)
else()
  message(FATAL_ERROR "KESTRUN_MACOS_ARCH must be x86_64 or arm64, not '${KESTRUN_MACOS_ARCH}'")
endif()
if(NOT IS_DIRECTORY "${KESTRUN_STAGING_DIR}/include/curl" OR
   NOT EXISTS "${KESTRUN_STAGING_DIR}/include/zlib.h" OR
   NOT EXISTS "${KESTRUN_STAGING_DIR}/share/duktape/duktape.c")
  message(FATAL_ERROR "KESTRUN_STAGING_DIR '${KESTRUN_STAGING_DIR}' has no staged headers "
                      "(toolchain/stage.sh makes them)")
endif()

get_filename_component(_kestrun_toolchain "${CMAKE_CURRENT_LIST_DIR}/../toolchain" ABSOLUTE)
# The wrapper passes -target <arch>-macos.11.0: the deployment target is fixed there, so no
# CMAKE_OSX_* setting is used (they would add -arch / -isysroot, which mean nothing here).
set(CMAKE_CXX_COMPILER "${_kestrun_toolchain}/zig-c++-${_kestrun_zig_target}")
set(CMAKE_AR "${_kestrun_toolchain}/zig-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${_kestrun_toolchain}/zig-ranlib" CACHE FILEPATH "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
# zig c++ emits debug information unless told not to, and its cached libc++ has some: the Mac
# binaries would carry debug-map entries naming this machine's paths. -S drops them (the symbol
# table, which the fatal-failure trace uses, stays).
set(CMAKE_CXX_FLAGS_INIT "-g0")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-S")

# Libraries and headers come from the staging directory only: nothing of the Linux host's
# /usr/include or /usr/lib may reach a macOS build.
set(CMAKE_FIND_ROOT_PATH "${KESTRUN_STAGING_DIR}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_DISABLE_FIND_PACKAGE_PkgConfig TRUE)  # Debian's libcurl.pc describes the Linux library

# libcurl: Debian's headers, and a stub of the Mac's /usr/lib/libcurl.4.dylib to link against.
set(CURL_INCLUDE_DIR "${KESTRUN_STAGING_DIR}/include" CACHE PATH "" FORCE)
set(CURL_LIBRARY "${_kestrun_toolchain}/libcurl.tbd" CACHE FILEPATH "" FORCE)
# zlib: Debian's headers, and a stub of the Mac's /usr/lib/libz.1.dylib.
set(ZLIB_INCLUDE_DIR "${KESTRUN_STAGING_DIR}/include" CACHE PATH "" FORCE)
set(ZLIB_LIBRARY "${_kestrun_toolchain}/libz.tbd" CACHE FILEPATH "" FORCE)
set(nlohmann_json_DIR "${KESTRUN_STAGING_DIR}/share/cmake/nlohmann_json" CACHE PATH "" FORCE)
# Duktape: the staged amalgamation, compiled into the binary (cmake/duktape.cmake).
set(KESTRUN_DUKTAPE_DIR "${KESTRUN_STAGING_DIR}/share/duktape" CACHE PATH "" FORCE)

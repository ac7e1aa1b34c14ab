# Duktape, the engine that runs proxy auto-configuration scripts: its amalgamation (duktape.c,
# duktape.h, duk_config.h as Debian's duktape-dev ships them) compiled into the static library
# kestrun_duktape. The file is compiled as C++ (Duktape supports that), so no C compiler is needed
# by any build, the macOS cross builds included. KESTRUN_DUKTAPE_DIR is where the three files are:
# Debian's own directory here, the staged copy in the macOS builds (cmake/zig-macos.cmake).
set(KESTRUN_DUKTAPE_DIR "/usr/share/duktape" CACHE PATH
    "Directory holding Duktape's duktape.c, duktape.h and duk_config.h")

foreach(_kestrun_duk_file duktape.c duktape.h duk_config.h)
  if(NOT EXISTS "${KESTRUN_DUKTAPE_DIR}/${_kestrun_duk_file}")
    message(FATAL_ERROR "Duktape: ${KESTRUN_DUKTAPE_DIR}/${_kestrun_duk_file} is missing "
                        "(Debian package duktape-dev; make setup installs it)")
  endif()
endforeach()

# The engine's behaviour the PAC helpers rely on (error texts with "(line N)", the regular
# expression engine, the allocator and fatal-handler hooks) is that of 2.7.
file(STRINGS "${KESTRUN_DUKTAPE_DIR}/duktape.h" _kestrun_duk_version_line
     REGEX "^#define[ \t]+DUK_VERSION[ \t]+[0-9]+L?[ \t]*$")
string(REGEX REPLACE "^#define[ \t]+DUK_VERSION[ \t]+([0-9]+)L?[ \t]*$" "\\1"
       KESTRUN_DUKTAPE_VERSION "${_kestrun_duk_version_line}")
if(NOT KESTRUN_DUKTAPE_VERSION MATCHES "^[0-9]+$")
  message(FATAL_ERROR "Duktape: no DUK_VERSION in ${KESTRUN_DUKTAPE_DIR}/duktape.h")
endif()
if(KESTRUN_DUKTAPE_VERSION LESS 20700 OR KESTRUN_DUKTAPE_VERSION GREATER_EQUAL 20800)
  message(FATAL_ERROR "Duktape: ${KESTRUN_DUKTAPE_DIR}/duktape.h is version "
                      "${KESTRUN_DUKTAPE_VERSION} (DUK_VERSION); 2.7.x (20700 to 20799) is needed")
endif()

# The three files are copied into the build tree, duk_config.h with kestrun's options
# (cmake/duktape_options.h) added at the place it keeps for overrides: duktape.c includes its
# headers from its own directory first, so the copy must sit beside it. A copy is rewritten only
# when its content changes.
set(_kestrun_duk_build "${PROJECT_BINARY_DIR}/duktape")
configure_file("${KESTRUN_DUKTAPE_DIR}/duktape.c" "${_kestrun_duk_build}/duktape.c" COPYONLY)
configure_file("${KESTRUN_DUKTAPE_DIR}/duktape.h" "${_kestrun_duk_build}/duktape.h" COPYONLY)
file(READ "${KESTRUN_DUKTAPE_DIR}/duk_config.h" _kestrun_duk_config)
file(READ "${PROJECT_SOURCE_DIR}/cmake/duktape_options.h" _kestrun_duk_options)
set(_kestrun_duk_marker "/* __OVERRIDE_DEFINES__ */")
string(FIND "${_kestrun_duk_config}" "${_kestrun_duk_marker}" _kestrun_duk_at)
if(_kestrun_duk_at LESS 0)
  message(FATAL_ERROR "Duktape: ${KESTRUN_DUKTAPE_DIR}/duk_config.h has no "
                      "${_kestrun_duk_marker} line for the build's options")
endif()
string(REPLACE "${_kestrun_duk_marker}" "${_kestrun_duk_marker}\n${_kestrun_duk_options}"
       _kestrun_duk_config "${_kestrun_duk_config}")
file(WRITE "${_kestrun_duk_build}/duk_config.h.new" "${_kestrun_duk_config}")
configure_file("${_kestrun_duk_build}/duk_config.h.new" "${_kestrun_duk_build}/duk_config.h"
               COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/cmake/duktape_options.h")

add_library(kestrun_duktape STATIC "${_kestrun_duk_build}/duktape.c")
set_source_files_properties("${_kestrun_duk_build}/duktape.c" PROPERTIES LANGUAGE CXX)
# Small rather than fast (the later -Os wins over the build type's -O2), and the warnings of this
# one file off: it is not ours to fix, and -Werror must not depend on it. Duktape unwinds with
# longjmp, and no C++ exception crosses it (the helpers in netproxy/pac_engine.cpp keep theirs
# in), so it needs no unwind tables: a third less code.
target_compile_options(kestrun_duktape PRIVATE -Os -w -Wno-error -fno-exceptions
                       -fno-unwind-tables -fno-asynchronous-unwind-tables)
target_include_directories(kestrun_duktape SYSTEM PUBLIC "${_kestrun_duk_build}")

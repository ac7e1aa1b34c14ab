# cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> -P commit_stamp.cmake
# Writes KESTRUN_COMMIT, the full commit id of the tree's HEAD ("unknown" when git or the
# repository is missing), into OUTPUT. Run at every build, so a new HEAD shows at the next build;
# the file is rewritten only when the id changes, so nothing else rebuilds. The full id, not an
# abbreviation: git abbreviates by the number of objects, which differs between clones.
set(commit "unknown")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel HEAD
    OUTPUT_VARIABLE lines
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status
    ERROR_QUIET)
  # A tree without .git of its own that lies inside another repository is not that commit.
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(status EQUAL 0 AND lines MATCHES "^(.*)\n([0-9a-f]+)$")
    file(REAL_PATH "${CMAKE_MATCH_1}" top)
    if(top STREQUAL source)
      set(commit "${CMAKE_MATCH_2}")
    endif()
  endif()
endif()
set(text "#define KESTRUN_COMMIT \"${commit}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()

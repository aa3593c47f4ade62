# Checks that every C and C++ source of the tree is as clang-format leaves it, under the
# committed .clang-format. A tree that is formatted once drifts back one hand-indented line at
# a time, and two styles of the same construct (where a case label sits, how a long call wraps)
# make every diff noisier than its change.
# Usage: cmake -DSOURCE_DIR=<tree> [-DCLANG_FORMAT=<program>] -P check_format.cmake
# Fails naming each file that differs, with the first lines clang-format would change; the fix
# is `clang-format -i FILE`. Folders of generated or third-party text (build/, out/, test data)
# are not ours to format.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<tree> [-DCLANG_FORMAT=<program>] -P check_format.cmake")
endif()
get_filename_component(root "${SOURCE_DIR}" ABSOLUTE)
if(NOT CLANG_FORMAT)
  # Formatting differs between clang-format versions; the tree is kept with Debian 12's, 14.
  find_program(CLANG_FORMAT NAMES clang-format-14 clang-format)
endif()
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format not found (scripts/install-deps.sh installs it)")
endif()
if(NOT EXISTS "${root}/.clang-format")
  message(FATAL_ERROR "${root}/.clang-format is missing")
endif()

file(GLOB_RECURSE sources RELATIVE "${root}"
  "${root}/*.c" "${root}/*.h" "${root}/*.cpp")
list(FILTER sources EXCLUDE REGEX "^(build|out)/|/data/|^\\.")
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "no sources found under ${root}")
endif()

set(differing)
foreach(source IN LISTS sources)
  execute_process(
    COMMAND "${CLANG_FORMAT}" --style=file --dry-run --Werror "${source}"
    WORKING_DIRECTORY "${root}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REGEX MATCH "[^\n]*\n[^\n]*\n[^\n]*" first "${err}")
    list(APPEND differing "${source}")
    message("${source} differs from .clang-format:\n${first}\n")
  endif()
endforeach()

list(LENGTH sources checked)
if(differing)
  list(LENGTH differing count)
  string(REPLACE ";" "\n  " listed "${differing}")
  message(FATAL_ERROR "${count} of ${checked} sources differ from .clang-format (clang-format -i each):\n  ${listed}")
endif()
message(STATUS "${checked} sources formatted as .clang-format says")

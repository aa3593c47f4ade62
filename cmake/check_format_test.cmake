# Cases for check_format.cmake: a small tree with the house .clang-format and one source, checked
# as the real tree is. A check that passes everything would look just like a formatted tree.
# Usage: cmake -DCHECK=<check_format.cmake> -DSTYLE=<.clang-format> -DWORK_DIR=<scratch> -P check_format_test.cmake
cmake_minimum_required(VERSION 3.25)

# name|expected ("pass" or text the failure shows)|file|content (\n for a new line, %S for a
# semicolon, which would split the CMake list)
set(cases
  "formatted|pass|bus/a.cpp|int f(int x) {\\n    switch (x) {\\n        case 1: return 2%S\\n    }\\n    return 0%S\\n}\\n"
  "two_space_indent|bus/a.cpp differs|bus/a.cpp|int f(int x) {\\n  return x%S\\n}\\n"
  "case_at_switch_column|tools/b.h differs|tools/b.h|int g(int x) {\\n    switch (x) {\\n    case 1:\\n        return 2%S\\n    }\\n    return 0%S\\n}\\n"
  "build_folder_is_not_ours|pass|build/gen.cpp|int   h( ){return 0%S}\\n")

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 expected)
  list(GET fields 2 file)
  list(GET fields 3 content)
  string(REPLACE "\\n" "\n" content "${content}")
  string(REPLACE "%S" ";" content "${content}")
  set(tree "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  configure_file("${STYLE}" "${tree}/.clang-format" COPYONLY)
  file(WRITE "${tree}/${file}" "${content}")
  if(NOT file MATCHES "^bus/")
    # Every tree needs one source of ours, or the check refuses an empty tree.
    file(WRITE "${tree}/bus/ok.h" "int ok()\;\n")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -P "${CHECK}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "${name}: expected a pass, got:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(result EQUAL 0)
    message(SEND_ERROR "${name}: expected a failure showing '${expected}', the check passed")
    math(EXPR failures "${failures} + 1")
  else()
    string(FIND "${err}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: the failure does not show '${expected}':\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()

# QUICKSTART.txt lists the tool's subcommands as the built tool lists them in its --help, all of
# them and in its order: the list is read from the tool's table when the file is written, and
# this check keeps the two from drifting apart.
# Usage: cmake -DQUICKSTART=<QUICKSTART.txt> -DTOOL=<canhub> [-DEMULATOR=<wine-run.sh>]
#              -P check_quickstart_subcommands.cmake
execute_process(COMMAND ${EMULATOR} ${TOOL} --help RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "canhub --help failed (${rc}): ${err}")
endif()
string(REPLACE "\r" "" help "${help}")
string(REGEX MATCH "Subcommands:\n(  [a-z]+ [^\n]*\n)+" block "${help}")
string(REGEX MATCHALL "\n  [a-z]+ " names "${block}")
set(listed "")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  list(APPEND listed ${name})
endforeach()
if(listed STREQUAL "")
  message(FATAL_ERROR "canhub --help lists no subcommands:\n${help}")
endif()
list(JOIN listed ", " listed)

file(READ "${QUICKSTART}" text)
string(REPLACE "\r" "" text "${text}")
string(REGEX MATCH "the host tool, with the subcommands\n *([a-z, ]+)\n" line "${text}")
if(NOT CMAKE_MATCH_1 STREQUAL listed)
  message(FATAL_ERROR "QUICKSTART.txt lists the subcommands '${CMAKE_MATCH_1}'; canhub --help lists '${listed}'")
endif()
message(STATUS "QUICKSTART.txt lists the tool's subcommands: ${listed}")

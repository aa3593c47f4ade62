# Runs the MinGW-w64 command line that QUICKSTART.txt gives for the example host, as written, in
# a folder laid out like the unpacked zip (include\canhub.h, examples\host.c): a line that no
# longer compiles would otherwise reach users first. Windows paths become forward slashes for
# the cross compiler; nothing else of the line changes.
# Usage: cmake -DQUICKSTART=<quickstart-windows.txt.in> -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch>
#              -DCOMPILER_DIR=<folder of x86_64-w64-mingw32-gcc> -P check_quickstart_mingw.cmake
file(STRINGS "${QUICKSTART}" lines REGEX "^[ \t]*x86_64-w64-mingw32-gcc ")
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "QUICKSTART has ${count} MinGW-w64 command lines for the example host, not one")
endif()
string(STRIP "${lines}" line)
string(REPLACE "\\" "/" line "${line}")
separate_arguments(command UNIX_COMMAND "${line}")
list(POP_FRONT command compiler)
find_program(gcc NAMES ${compiler} HINTS "${COMPILER_DIR}" REQUIRED)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/include" "${WORK_DIR}/examples")
file(COPY "${SOURCE_DIR}/include/canhub.h" DESTINATION "${WORK_DIR}/include")
file(COPY "${SOURCE_DIR}/examples/host.c" DESTINATION "${WORK_DIR}/examples")
execute_process(COMMAND ${gcc} ${command} WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS "${WORK_DIR}/host.exe")
  message(FATAL_ERROR "QUICKSTART's line '${line}' failed (${rc}):\n${out}${err}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "QUICKSTART's line '${line}' warns:\n${err}")
endif()
message(STATUS "QUICKSTART's MinGW-w64 line builds host.exe: ${line}")

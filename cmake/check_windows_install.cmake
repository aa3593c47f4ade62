# The Windows layout as `cmake --install` lays it out for the zip: the driver and the tool in bin\,
# the virtual adapter with its control API's header in virtual\, the public header, the example
# hosts and QUICKSTART.txt; then the control API's example host compiled from that layout alone
# with the MinGW-w64 compiler, as QUICKSTART's readers would (-I include -I virtual).
# Usage: cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -DCOMPILER=<x86_64-w64-mingw32-gcc>
#              -P check_windows_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()
foreach(file bin/canhub.dll bin/canhub.exe virtual/PCAN_USB.dll virtual/README.txt virtual/sim_control.h
             virtual/adapter/adapter_message.h include/canhub.h examples/host.c examples/fault_host.c
             QUICKSTART.txt)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "the Windows install has no ${file}")
  endif()
endforeach()
foreach(stray bin/PCAN_USB.dll PCAN_USB.dll)
  if(EXISTS "${PREFIX}/${stray}")
    message(FATAL_ERROR "the Windows install has ${stray}: the virtual adapter belongs in virtual\\ alone")
  endif()
endforeach()
execute_process(COMMAND ${COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror -I include -I virtual
                        examples/fault_host.c -o fault_host.exe
  WORKING_DIRECTORY "${PREFIX}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS "${PREFIX}/fault_host.exe")
  message(FATAL_ERROR "examples/fault_host.c does not compile from the installed layout (${rc}):\n${out}${err}")
endif()
message(STATUS "the Windows install holds the control API's header, and its example host compiles from it")

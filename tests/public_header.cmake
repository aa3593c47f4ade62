# The public header as hosts compile it: alone, with the build's own C and C++ compilers (the
# MinGW-w64 ones for Windows), as C99, C11, C++11 and C++20, warnings as errors. The C99 case
# runs the header's fallback layout checks, C11 and C++ its static assertions; each must also
# fail the compile when the records come out with another layout. Then the example host in C,
# on a private virtual bus: natively with the build's library folders on the search path,
# for Windows under Wine (wine-run.sh puts them on WINEPATH). And the casts the header shows for
# GetProcAddress and dlsym, which must compile warning-free.
set(header_use ${CMAKE_CURRENT_LIST_DIR}/public_header/header_use.c)
set(entry_cast ${CMAKE_CURRENT_LIST_DIR}/public_header/entry_cast.c)
set(header_flags -pedantic -Wall -Wextra -Werror -fsyntax-only -I ${PROJECT_SOURCE_DIR}/include)
set(header_modes
  "c99|${CMAKE_C_COMPILER}|-std=c99"
  "c11|${CMAKE_C_COMPILER}|-std=c11"
  "cxx11|${CMAKE_CXX_COMPILER}|-x c++ -std=c++11"
  "cxx20|${CMAKE_CXX_COMPILER}|-x c++ -std=c++20")
foreach(mode IN LISTS header_modes)
  string(REPLACE "|" ";" parts "${mode}")
  list(POP_FRONT parts name compiler language_flags)
  separate_arguments(language_flags UNIX_COMMAND "${language_flags}")
  add_test(NAME public_header_${name}
    COMMAND ${compiler} ${language_flags} ${header_flags} ${header_use})
  # The bytes widened: the frame record is no longer 12 bytes, and the check must say so.
  add_test(NAME public_header_${name}_layout_check
    COMMAND ${compiler} ${language_flags} ${header_flags} -DCANHUB_TEST_WIDE_BYTES ${header_use})
  set_tests_properties(public_header_${name}_layout_check PROPERTIES
    PASS_REGULAR_EXPRESSION "canhub_layout_check_frame_size|a frame is copied as one 12-byte record")
  set_tests_properties(public_header_${name} public_header_${name}_layout_check PROPERTIES TIMEOUT 60)
  # The virtual adapter's control header, as a host includes it beside canhub.h.
  add_test(NAME public_header_${name}_control
    COMMAND ${compiler} ${language_flags} ${header_flags} -I ${PROJECT_SOURCE_DIR}/sim -I ${PROJECT_SOURCE_DIR}
            ${CMAKE_CURRENT_LIST_DIR}/public_header/control_use.c)
  set_tests_properties(public_header_${name}_control PROPERTIES TIMEOUT 60)
  # The entry points resolved as the header shows, warning-free in every mode.
  add_test(NAME public_header_${name}_entry_cast
    COMMAND ${compiler} ${language_flags} ${header_flags} ${entry_cast})
  set_tests_properties(public_header_${name}_entry_cast PROPERTIES TIMEOUT 60)
  if(WIN32)
    # The plain cast of FARPROC the header warns of: the compiler must still refuse it.
    add_test(NAME public_header_${name}_plain_cast_warns
      COMMAND ${compiler} ${language_flags} ${header_flags} -DCANHUB_TEST_PLAIN_CAST ${entry_cast})
    set_tests_properties(public_header_${name}_plain_cast_warns PROPERTIES TIMEOUT 60
      PASS_REGULAR_EXPRESSION "cast-function-type")
  endif()
endforeach()

add_test(NAME example_host COMMAND example_host)
set(example_environment CANHUB_VIRTUAL_BUS=private)
if(NOT WIN32)
  list(APPEND example_environment "LD_LIBRARY_PATH=${CANHUB_BIN_DIR}:${CANHUB_VIRTUAL_DIR}")
endif()
set_tests_properties(example_host PROPERTIES ENVIRONMENT "${example_environment}" TIMEOUT 60)
# The C host of the control API: a fault posted on a bus of its own, a send refused with the
# fault's status in errno, and a send that goes out once the fault is cleared.
add_test(NAME example_fault_host COMMAND example_fault_host)
set_tests_properties(example_fault_host PROPERTIES ENVIRONMENT "${example_environment}" TIMEOUT 60
  PASS_REGULAR_EXPRESSION "after the fault ended, the send went out" FAIL_REGULAR_EXPRESSION "fault_host:")

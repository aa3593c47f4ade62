# The python-can interface in python/, tested the way a user installs it: a virtual environment
# made from Debian's python3 (which sees Debian's python3-can and pytest), the package installed
# into it with pip, then its pytest suite against this build's libcanhub.so and the virtual
# adapter. Natively only; in the sanitizer builds the sanitizer's runtime is preloaded into the
# interpreter, which is not instrumented itself, so that it can load the instrumented driver.
if(WIN32)
  return()
endif()

set(python_preload "")
set(python_sanitizer_env "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(runtimes libtsan.so)
elseif(CMAKE_CXX_FLAGS MATCHES "-fsanitize=address")
  set(runtimes libasan.so libubsan.so)
  # The interpreter does not free all it holds at exit, which LeakSanitizer would report; the
  # driver's own leaks are the C++ suites' business.
  set(python_sanitizer_env "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=0")
elseif(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
else()
  set(runtimes "")
endif()
foreach(runtime IN LISTS runtimes)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}")
    message(STATUS "python-can tests: no ${runtime} to preload; they are left out of this build")
    return()
  endif()
  string(APPEND python_preload " ${path}")
endforeach()
string(STRIP "${python_preload}" python_preload)

find_program(CANHUB_BASH NAMES bash REQUIRED)
set(CANHUB_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Debian's python3, from which the python-can tests build their virtual environment")
set(python_suite ${CMAKE_CURRENT_LIST_DIR}/python_suite.sh)
set(python_work ${CMAKE_BINARY_DIR}/python)

add_test(NAME python_install
  COMMAND ${CANHUB_BASH} ${python_suite} install ${CANHUB_SYSTEM_PYTHON} ${PROJECT_SOURCE_DIR}/python ${python_work})
set_tests_properties(python_install PROPERTIES TIMEOUT 180 FIXTURES_SETUP canhub_python)

add_test(NAME python_can_interface
  COMMAND ${CANHUB_BASH} ${python_suite} test ${CANHUB_SYSTEM_PYTHON} ${PROJECT_SOURCE_DIR}/python ${python_work})
# The driver and the tool by their build paths; the virtual adapter on the library path, as for
# any host; each test process on a private virtual bus unless a test names its own. The native
# install's prefix (tests/install.cmake) for the tests that find the driver there.
set(python_env
  "CANHUB_LIBRARY=$<TARGET_FILE:canhub>"
  "CANHUB_TEST_ADAPTER=$<TARGET_FILE:pcan_sim>"
  "CANHUB_TEST_TOOL=$<TARGET_FILE:canhub_tool>"
  "LD_LIBRARY_PATH=${CANHUB_VIRTUAL_DIR}"
  "CANHUB_VIRTUAL_BUS=private"
  "CANHUB_TEST_PRELOAD=${python_preload}"
  "CANHUB_TEST_PREFIX=${CANHUB_TEST_PREFIX}")
if(python_sanitizer_env)
  list(APPEND python_env "${python_sanitizer_env}")
endif()
set_tests_properties(python_can_interface PROPERTIES
  TIMEOUT 300 FIXTURES_REQUIRED "canhub_python;canhub_installed" ENVIRONMENT "${python_env}")

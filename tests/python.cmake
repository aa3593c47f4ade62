# The python-can interface in python/, tested the way a user installs it: a virtual environment
# made from Debian's python3 (which sees Debian's python3-can and pytest), the package installed
# into it with pip, then its pytest suite against this build's libcanhub.so and the virtual
# adapter. Natively without sanitizers only: an instrumented driver cannot be loaded into an
# uninstrumented interpreter.
if(WIN32 OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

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
set_tests_properties(python_can_interface PROPERTIES
  TIMEOUT 300
  FIXTURES_REQUIRED canhub_python
  # The driver and the tool by their build paths; the virtual adapter on the library path, as
  # for any host; each test process on a private virtual bus unless a test names its own.
  ENVIRONMENT "CANHUB_LIBRARY=$<TARGET_FILE:canhub>;CANHUB_TEST_ADAPTER=$<TARGET_FILE:pcan_sim>;CANHUB_TEST_TOOL=$<TARGET_FILE:canhub_tool>;LD_LIBRARY_PATH=${CANHUB_VIRTUAL_DIR};CANHUB_VIRTUAL_BUS=private")

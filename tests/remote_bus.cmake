# The virtual adapter on a remote bus: tool processes whose virtual adapter is a socketcand
# client of `canhub serve` over 127.0.0.1 (tests/remote_bus_test.py). Natively: frames both ways,
# a server gone and back, hostile servers cut off. For the Windows build: the Windows tool under
# Wine meets a native server and native tools through it, so it needs the native build's tool
# (CANHUB_NATIVE_TOOL, by default the native preset's); without it the test is skipped (77).
find_program(CANHUB_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
if(WIN32)
  set(CANHUB_NATIVE_TOOL ${PROJECT_SOURCE_DIR}/build/native/bin/canhub CACHE FILEPATH
      "the native build's canhub, for the Windows build's remote bus test")
  set(remote_bus_arguments ${CMAKE_BINARY_DIR}/wine-run.sh ${CANHUB_NATIVE_TOOL})
else()
  set(remote_bus_arguments "")
endif()
add_test(NAME remote_bus
  COMMAND ${CANHUB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/remote_bus_test.py $<TARGET_FILE:canhub_tool>
          ${remote_bus_arguments})
set_tests_properties(remote_bus PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

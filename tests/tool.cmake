# The host tool: its text forms as table tests, and the tool itself end to end on the virtual
# adapter, driven by tests/tool_e2e.sh (natively directly, for Windows through wine-run.sh).
canhub_test(tool_syntax_test ${CMAKE_CURRENT_LIST_DIR}/tool_syntax_test.cpp)
target_link_libraries(tool_syntax_test PRIVATE canhub_frame_syntax)
# Every subcommand's option table against its --help.
canhub_test(tool_options_test ${CMAKE_CURRENT_LIST_DIR}/tool_options_test.cpp)
target_link_libraries(tool_options_test PRIVATE canhub_commands)

find_program(CANHUB_BASH NAMES bash REQUIRED)
if(WIN32)
  set(tool_emulator ${CMAKE_BINARY_DIR}/wine-run.sh)
else()
  set(tool_emulator "")
endif()
foreach(mode local bus)
  add_test(NAME tool_e2e_${mode}
    COMMAND ${CANHUB_BASH} ${CMAKE_CURRENT_LIST_DIR}/tool_e2e.sh ${mode} "${tool_emulator}"
            $<TARGET_FILE:canhub_tool> ${CMAKE_CURRENT_LIST_DIR}/data/tool_replay.log)
  # 77: the virtual adapter has no bus shared between processes yet (bus mode only).
  set_tests_properties(tool_e2e_${mode} PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77)
endforeach()

# canhub fault: a row per fault of the virtual bus, with the host in other processes.
add_test(NAME tool_fault_e2e
  COMMAND ${CANHUB_BASH} ${CMAKE_CURRENT_LIST_DIR}/fault_e2e.sh "${tool_emulator}" $<TARGET_FILE:canhub_tool>)
set_tests_properties(tool_fault_e2e PROPERTIES TIMEOUT 300)

# canhub bus: servers by hand, listed and stopped, more of them than a listing once held.
add_test(NAME tool_bus_e2e
  COMMAND ${CANHUB_BASH} ${CMAKE_CURRENT_LIST_DIR}/bus_e2e.sh "${tool_emulator}" $<TARGET_FILE:canhub_tool> 70)
set_tests_properties(tool_bus_e2e PROPERTIES TIMEOUT 300)

# Against the peers' own tools: python-can's log reader and writer (Debian's python3-can, seen by
# Debian's /usr/bin/python3) and can-utils' log2asc, asc2log and log2long.
find_program(CANHUB_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME tool_peers
  COMMAND ${CANHUB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tool_peers_test.py "${tool_emulator}" $<TARGET_FILE:canhub_tool>)
set_tests_properties(tool_peers PROPERTIES TIMEOUT 240)

# The receive threads' ring of dump and top, its policy when full and its order under threads.
canhub_test(receive_ring_test ${CMAKE_CURRENT_LIST_DIR}/receive_ring_test.cpp)
target_link_libraries(receive_ring_test PRIVATE canhub_receive_ring)

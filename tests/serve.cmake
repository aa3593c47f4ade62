# canhub serve: python-can's own socketcand client against the server, with the tool's other
# subcommands in other processes on the served bus; and the bad clients, each cut off alone.
# Every server listens on 127.0.0.1, on a port the system picks free. For the Windows build the
# server and the tool's processes run under Wine (wine-run.sh) and the clients stay native, so
# they reach a Windows server over TCP. The protocol's text has a table test of its own.
canhub_test(socketcand_protocol_test ${CMAKE_CURRENT_LIST_DIR}/socketcand_protocol_test.cpp)
target_link_libraries(socketcand_protocol_test PRIVATE canhub_socketcand)
# The poll's wake from the intake's threads, under a producer that never stops.
canhub_test(serve_wake_test ${CMAKE_CURRENT_LIST_DIR}/serve_wake_test.cpp)
target_link_libraries(serve_wake_test PRIVATE canhub_commands)

if(WIN32)
  set(serve_emulator ${CMAKE_BINARY_DIR}/wine-run.sh)
else()
  set(serve_emulator "")
endif()
find_program(CANHUB_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
foreach(suite python bad_input)
  add_test(NAME serve_${suite}
    COMMAND ${CANHUB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/serve_${suite}_test.py $<TARGET_FILE:canhub_tool>
            ${serve_emulator})
  set_tests_properties(serve_${suite} PROPERTIES TIMEOUT 300)
endforeach()

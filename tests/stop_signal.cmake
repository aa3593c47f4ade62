# The host tool's running flag, natively: the handler of SIGINT and SIGTERM and the flag the
# subcommands read, with signals arriving on other threads. (On Windows the console handler
# runs on a system thread that a test cannot stand in for.)
if(NOT WIN32)
  find_package(Threads REQUIRED)
  canhub_test(stop_signal_test ${CMAKE_CURRENT_LIST_DIR}/stop_signal_test.cpp
    ${PROJECT_SOURCE_DIR}/tools/system/stop_signal_posix.cpp)
  target_link_libraries(stop_signal_test PRIVATE Threads::Threads)
endif()

# QUICKSTART.txt of the Windows zip: it lists the tool's subcommands as the tool does (written on
# every build, so checked natively too), and its MinGW-w64 line for the example host compiles as
# written.
if(WIN32)
  set(quickstart_emulator -DEMULATOR=${CMAKE_BINARY_DIR}/wine-run.sh)
else()
  set(quickstart_emulator "")
endif()
add_test(NAME quickstart_subcommands
  COMMAND ${CMAKE_COMMAND} -DQUICKSTART=${CMAKE_BINARY_DIR}/package/QUICKSTART.txt
          -DTOOL=$<TARGET_FILE:canhub_tool> ${quickstart_emulator}
          -P ${PROJECT_SOURCE_DIR}/cmake/check_quickstart_subcommands.cmake)
set_tests_properties(quickstart_subcommands PROPERTIES TIMEOUT 60)
if(NOT WIN32)
  return()
endif()
get_filename_component(compiler_dir "${CMAKE_C_COMPILER}" DIRECTORY)
add_test(NAME quickstart_mingw_line
  COMMAND ${CMAKE_COMMAND} -DQUICKSTART=${PROJECT_SOURCE_DIR}/cmake/quickstart-windows.txt.in
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/quickstart_mingw
          -DCOMPILER_DIR=${compiler_dir} -P ${PROJECT_SOURCE_DIR}/cmake/check_quickstart_mingw.cmake)
set_tests_properties(quickstart_mingw_line PROPERTIES TIMEOUT 60)

# QUICKSTART.txt of the Windows zip: its MinGW-w64 line for the example host compiles as written.
if(NOT WIN32)
  return()
endif()
get_filename_component(compiler_dir "${CMAKE_C_COMPILER}" DIRECTORY)
add_test(NAME quickstart_mingw_line
  COMMAND ${CMAKE_COMMAND} -DQUICKSTART=${PROJECT_SOURCE_DIR}/cmake/quickstart-windows.txt.in
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/quickstart_mingw
          -DCOMPILER_DIR=${compiler_dir} -P ${PROJECT_SOURCE_DIR}/cmake/check_quickstart_mingw.cmake)
set_tests_properties(quickstart_mingw_line PROPERTIES TIMEOUT 60)

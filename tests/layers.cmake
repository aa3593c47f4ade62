# The floors of the source tree: no file includes a file of a higher floor (the table is in
# cmake/check_layers.cmake), and the check itself catches what it is there to catch.
add_test(NAME canhub_layers
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
add_test(NAME canhub_layers_check
  COMMAND ${CMAKE_COMMAND} -DCHECK=${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/layers_cases -P ${PROJECT_SOURCE_DIR}/cmake/check_layers_test.cmake)
set_tests_properties(canhub_layers canhub_layers_check PROPERTIES TIMEOUT 60)

# Every C and C++ source is as clang-format leaves it under the committed .clang-format, and the
# check itself catches a file that is not.
add_test(NAME canhub_format
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/check_format.cmake)
add_test(NAME canhub_format_check
  COMMAND ${CMAKE_COMMAND} -DCHECK=${PROJECT_SOURCE_DIR}/cmake/check_format.cmake
          -DSTYLE=${PROJECT_SOURCE_DIR}/.clang-format
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/format_cases -P ${PROJECT_SOURCE_DIR}/cmake/check_format_test.cmake)
set_tests_properties(canhub_format canhub_format_check PROPERTIES TIMEOUT 120)

# Sanitizer reports as files. The sanitized test presets point each sanitizer's log_path into
# build/<preset>/sanitizer/, which the runtimes do not create themselves (a report with nowhere
# to go ends its process); scripts/test-all.sh reads every report from there.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/sanitizer)
endif()

# With GCC, UBSan's own runtime needs to be told the path (see the source); every program links
# the setter, including programs added later. Clang's runtimes share one copy and need nothing.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32 AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
  add_library(canhub_ubsan_log_path OBJECT ${CMAKE_CURRENT_LIST_DIR}/gcc_ubsan_log_path.cpp)
  target_link_libraries(canhub_ubsan_log_path PUBLIC ${CMAKE_DL_LIBS})
  link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:canhub_ubsan_log_path>)
endif()
